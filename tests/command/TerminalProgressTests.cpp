#include "command/TerminalProgress.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
    /** Everything that arrives on a descriptor, read as it comes until the writing side closes. */
    class Collector final
    {
    public:
        explicit Collector (int readEnd)
            : descriptor (readEnd),
              reader ([this] { collect(); })
        {
        }

        /** Waits for the writing side to close, then gives everything that came. */
        std::string finish()
        {
            reader.join();
            return collected;
        }

    private:
        void collect()
        {
            char buffer[4096];

            // A pseudo-terminal's master side reports an error, not the end, once the slave is closed.
            for (auto count = read (descriptor, buffer, sizeof buffer); count > 0; count = read (descriptor, buffer, sizeof buffer))
                collected.append (buffer, (size_t) count);
        }

        const int descriptor;
        std::string collected;
        std::thread reader;
    };

    /** A pseudo-terminal as the command's output, with the width a person gives their window. */
    class Terminal final
    {
    public:
        explicit Terminal (int columns)
        {
            master = posix_openpt (O_RDWR | O_NOCTTY);

            if (master >= 0 && grantpt (master) == 0 && unlockpt (master) == 0)
                output = std::fopen (ptsname (master), "w");

            resize (columns);
        }

        ~Terminal()
        {
            close (master);
        }

        void resize (int columns)
        {
            const winsize size { 24, (unsigned short) columns, 0, 0 };
            ioctl (master, TIOCSWINSZ, &size);
        }

        int master = -1;
        std::FILE* output = nullptr;
    };

    /** Each drawing of the bar (or line) as the terminal got it, in order. */
    std::vector<std::string> drawings (const std::string& text)
    {
        std::vector<std::string> parts;
        std::string part;

        for (auto character : text + "\n")
        {
            if (character != '\r' && character != '\n')
            {
                part += character;
                continue;
            }

            if (! part.empty())
                parts.push_back (part);

            part.clear();
        }

        return parts;
    }

    int percentOf (const std::string& drawing)
    {
        const auto end = drawing.rfind (" %");
        const auto start = drawing.find_last_not_of ("0123456789", end - 1) + 1;
        return std::stoi (drawing.substr (start, end - start));
    }

    std::FILE* nowhere()
    {
        return std::fopen ("/dev/null", "w");
    }

    constexpr auto stage = "Updating the firmware. Do not disconnect the device...";

    /** Reports the copy's stage from `first` % up to `last` %. */
    void reportUpTo (TerminalProgress& progress, int first, int last)
    {
        for (auto percent = first; percent <= last; ++percent)
            progress.showProgress (stage, percent / 100.0);
    }

    /** The drawings that a terminal of the given width gets from what `report` reports; `report`
        may resize the terminal.
    */
    template <typename Report>
    std::vector<std::string> drawnOn (int columns, Report&& report)
    {
        Terminal terminal (columns);

        if (terminal.output == nullptr)
            return {};

        Collector collector (terminal.master);
        auto* errors = nowhere();

        {
            TerminalProgress progress (terminal.output, errors, true);
            report (progress, terminal);
        }

        std::fclose (terminal.output);
        std::fclose (errors);
        return drawings (collector.finish());
    }

    //==============================================================================
    struct WidthCase
    {
        int columns;
        std::string lastDrawing;
    };

    void PrintTo (const WidthCase& width, std::ostream* stream)
    {
        *stream << width.columns << " columns";
    }

    class BarOnATerminal : public testing::TestWithParam<WidthCase>
    {
    };

    TEST_P (BarOnATerminal, FitsItsWidthAndEndsFull)
    {
        const auto& width = GetParam();
        const auto drawn = drawnOn (width.columns, [] (TerminalProgress& progress, Terminal&) { reportUpTo (progress, 0, 100); });

        // Positions that the writer had not drawn yet were merged: at least the last one is drawn.
        ASSERT_GE (drawn.size(), 2u) << "no terminal, or nothing drawn";
        EXPECT_EQ (drawn.front(), stage);
        EXPECT_EQ (drawn.back(), width.lastDrawing);

        // Never up to the last column: where the terminal tells no width, the full bar.
        const auto limit = width.columns > 0 ? (size_t) width.columns - 1 : (size_t) TerminalProgress::barWidth + 8;

        for (size_t i = 1; i < drawn.size(); ++i)
            EXPECT_LE (drawn[i].size(), limit) << "drawing " << i << ": '" << drawn[i] << "'";
    }

    const auto fullBar = "[" + std::string (TerminalProgress::barWidth, '#') + "] 100 %";

    INSTANTIATE_TEST_SUITE_P (Widths, BarOnATerminal,
                              testing::Values (WidthCase { 0, fullBar },
                                               WidthCase { 80, fullBar },
                                               WidthCase { 49, fullBar },
                                               WidthCase { 48, "[" + std::string (39, '#') + "] 100 %" },
                                               WidthCase { 30, "[" + std::string (21, '#') + "] 100 %" },
                                               WidthCase { 19, "[" + std::string (10, '#') + "] 100 %" },
                                               WidthCase { 12, "100 %" },
                                               WidthCase { 6, "100 %" }),
                              [] (const testing::TestParamInfo<WidthCase>& testInfo)
                              {
                                  return testInfo.param.columns > 0 ? std::to_string (testInfo.param.columns) + "Columns"
                                                                    : std::string ("WidthNotTold");
                              });

    TEST (BarOnATerminal, FollowsTheWidthWhenTheTerminalIsResized)
    {
        const auto drawn = drawnOn (80, [] (TerminalProgress& progress, Terminal& terminal)
                                    {
                                        reportUpTo (progress, 0, 50);
                                        EXPECT_TRUE (progress.waitUntilWritten (-1));
                                        terminal.resize (30);
                                        reportUpTo (progress, 51, 100);
                                    });

        ASSERT_GE (drawn.size(), 3u);
        EXPECT_LE (percentOf (drawn[1]), 50);

        for (size_t i = 1; i < drawn.size(); ++i)
        {
            // The first drawing for the narrow width may carry blanks over what the terminal kept
            // of the wide one: up to the last column but one, no further.
            const auto narrowed = percentOf (drawn[i]) > 50;
            EXPECT_LE (drawn[i].size(), narrowed ? 29u : 48u) << "drawing " << i << ": '" << drawn[i] << "'";
        }

        EXPECT_EQ (drawn.back(), "[" + std::string (21, '#') + "] 100 %");
    }

    //==============================================================================
    /** A pipe whose reader has not read yet, and that is full: every write to it waits. */
    struct FullPipe
    {
        FullPipe()
        {
            if (pipe (ends) != 0)
                return;

            const std::string filler (4096, 'x');
            fcntl (ends[1], F_SETFL, O_NONBLOCK);

            while (write (ends[1], filler.data(), filler.size()) > 0)
                fillerSize += filler.size();

            // A partly filled last write is not made by a pipe: it takes all of it or nothing.
            fcntl (ends[1], F_SETFL, 0);
            output = fdopen (ends[1], "w");
        }

        int ends[2] { -1, -1 };
        size_t fillerSize = 0;
        std::FILE* output = nullptr;
    };

    TEST (TerminalProgressWriter, NeverHoldsTheReporterAndWritesEverythingInOrderOnceTheOutputTakesIt)
    {
        FullPipe pipe;
        ASSERT_NE (pipe.output, nullptr);
        auto* errors = nowhere();
        auto progress = std::make_unique<TerminalProgress> (pipe.output, errors, false);

        auto reporting = std::async (std::launch::async, [&progress]
                                     {
                                         for (auto step = 0; step <= 1000; ++step)
                                             progress->showProgress (stage, step / 1000.0);

                                         progress->showProgress ("Restarting the device...", -1.0);
                                         progress->showFinished (true, "Updated.");
                                     });

        // Generous: the reports take microseconds; a reporter held by the output never returns.
        const auto reportedWhileTheOutputTookNothing = reporting.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
        EXPECT_FALSE (progress->waitUntilWritten (100));

        Collector collector (pipe.ends[0]);
        reporting.wait();
        EXPECT_TRUE (progress->waitUntilWritten (-1));
        progress.reset();
        std::fclose (pipe.output);
        std::fclose (errors);
        const auto text = collector.finish();

        EXPECT_TRUE (reportedWhileTheOutputTookNothing) << "the reports waited for the output";

        std::string expected = std::string (stage) + "\n";

        for (auto percent = 10; percent <= 100; percent += 10)
            expected += std::to_string (percent) + " %\n";

        expected += "Restarting the device...\nUpdated.\n";
        ASSERT_GE (text.size(), pipe.fillerSize);
        EXPECT_EQ (text.substr (pipe.fillerSize), expected);
    }
}
