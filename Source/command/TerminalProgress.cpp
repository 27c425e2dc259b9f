#include "TerminalProgress.h"

#include <cerrno>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace
{
    // Fewer cells than this tell nothing that the percentage does not; then it stands alone.
    constexpr int minimumBarCells = 10;
    constexpr int percentageWidth = 5;

    juce::String percentage (int percent)
    {
        return juce::String (percent).paddedLeft (' ', 3) + " %";
    }
}

//==============================================================================
TerminalProgress::TerminalProgress (std::FILE* outputStream, std::FILE* errorStream, bool isTerminal)
    : output (outputStream),
      errors (errorStream),
      outputIsTerminal (isTerminal)
{
    // The writer writes to the descriptors themselves: nothing may wait in the streams' buffers,
    // and no stream lock is ever held by a write that a stopped terminal keeps waiting.
    std::fflush (output);
    std::fflush (errors);

    writer = std::thread ([this] { writeEntries(); });
}

TerminalProgress::~TerminalProgress()
{
    {
        const std::lock_guard<std::mutex> guard (lock);
        closing = true;
    }

    recorded.notify_one();
    writer.join();
}

//==============================================================================
void TerminalProgress::showProgress (const juce::String& message, double progress)
{
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (ended)
            return;

        if (message != lastMessage)
        {
            pending.push_back ({ Entry::Kind::statusLine, output, message });
            lastMessage = message;
        }

        // Only the newest position counts: one that the writer has not drawn yet is replaced.
        if (progress >= 0.0)
        {
            if (! pending.empty() && pending.back().kind == Entry::Kind::fraction)
                pending.back().fraction = progress;
            else
                pending.push_back ({ Entry::Kind::fraction, output, {}, progress });
        }
    }

    recorded.notify_one();
}

void TerminalProgress::showFinished (bool success, const juce::String& message)
{
    record ({ Entry::Kind::line, success ? output : errors, message });
}

void TerminalProgress::showNotice (const juce::String& line)
{
    // A bar that was drawn starts again on a line of its own with the next report.
    record ({ Entry::Kind::line, errors, line });
}

void TerminalProgress::endOutput()
{
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (! ended)
            pending.push_back ({ Entry::Kind::endOfBar, output, {} });

        ended = true;
    }

    recorded.notify_one();
}

bool TerminalProgress::waitUntilWritten (int timeoutMs)
{
    std::unique_lock<std::mutex> guard (lock);
    const auto allWritten = [this] { return pending.empty() && ! writing; };

    if (timeoutMs < 0)
    {
        written.wait (guard, allWritten);
        return true;
    }

    return written.wait_for (guard, std::chrono::milliseconds (timeoutMs), allWritten);
}

void TerminalProgress::record (Entry entry)
{
    {
        const std::lock_guard<std::mutex> guard (lock);

        if (ended)
            return;

        pending.push_back (std::move (entry));
    }

    recorded.notify_one();
}

//==============================================================================
void TerminalProgress::writeEntries()
{
    std::unique_lock<std::mutex> guard (lock);

    for (;;)
    {
        recorded.wait (guard, [this] { return ! pending.empty() || closing; });

        if (pending.empty())
            return;

        // Written without the lock: the reporters go on recording meanwhile.
        auto entries = std::move (pending);
        pending.clear();
        writing = true;
        guard.unlock();

        for (const auto& entry : entries)
            write (entry);

        guard.lock();
        writing = false;
        written.notify_all();
    }
}

void TerminalProgress::write (const Entry& entry)
{
    switch (entry.kind)
    {
        case Entry::Kind::statusLine:
            endBarLine();
            writeText (entry.stream, entry.text + "\n");
            lastPercent = 0;
            break;

        case Entry::Kind::line:
            endBarLine();
            writeText (entry.stream, entry.text + "\n");
            break;

        case Entry::Kind::fraction:
            showFraction (entry.fraction);
            break;

        case Entry::Kind::endOfBar:
            endBarLine();
            break;
    }
}

void TerminalProgress::showFraction (double progress)
{
    const auto percent = juce::jlimit (0, 100, (int) (progress * 100.0));

    if (outputIsTerminal)
    {
        // Read at each drawing: the terminal may have been resized since the last one.
        const auto columns = terminalColumns();

        if (percent == lastPercent && barDrawn && columns == drawnColumns)
            return;

        // What is left of a longer drawing (made before the terminal was narrowed) is blanked out.
        const auto text = barText (percent, columns);
        const auto room = columns > 0 ? columns - 1 : drawnLength;
        const auto blanks = juce::jmax (0, juce::jmin (drawnLength, room) - text.length());
        writeText (output, "\r" + text + juce::String::repeatedString (" ", blanks));
        drawnLength = text.length();
        drawnColumns = columns;
        barDrawn = true;
        lastPercent = percent;
        return;
    }

    // Every step of 10 % that the fraction has passed since the last line.
    for (auto step = lastPercent / 10 + 1; step <= percent / 10; ++step)
        writeText (output, juce::String (step * 10) + " %\n");

    lastPercent = juce::jmax (lastPercent, percent);
}

void TerminalProgress::endBarLine()
{
    if (! barDrawn)
        return;

    writeText (output, "\n");
    barDrawn = false;
    drawnLength = 0;
}

juce::String TerminalProgress::barText (int percent, int terminalColumns)
{
    // The last column is never written: a terminal that wraps there would take the carriage
    // return to the start of a new line, and every drawing would leave one behind.
    const auto room = terminalColumns > 0 ? terminalColumns - 1 : barDecorationWidth + barWidth;
    const auto cells = juce::jmin (barWidth, room - barDecorationWidth);

    if (cells >= minimumBarCells)
    {
        const auto filled = percent * cells / 100;
        return "[" + juce::String::repeatedString ("#", filled) + juce::String::repeatedString ("-", cells - filled)
             + "] " + percentage (percent);
    }

    return room >= percentageWidth ? percentage (percent) : juce::String();
}

int TerminalProgress::terminalColumns() const
{
    winsize size {};
    return ioctl (fileno (output), TIOCGWINSZ, &size) == 0 ? (int) size.ws_col : 0;
}

//==============================================================================
void TerminalProgress::writeText (std::FILE* stream, const juce::String& text)
{
    // An output that failed once (a closed pipe, a terminal that hung up) is given nothing more.
    auto& failed = stream == output ? outputFailed : errorsFailed;

    if (failed)
        return;

    const auto descriptor = fileno (stream);
    const auto* data = text.toRawUTF8();
    auto remaining = text.getNumBytesAsUTF8();

    while (remaining > 0)
    {
        const auto count = ::write (descriptor, data, remaining);

        if (count > 0)
        {
            data += count;
            remaining -= (size_t) count;
        }
        else if (count < 0 && errno == EINTR)
        {
            continue;
        }
        else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        {
            // A descriptor shared with a program that made it non-blocking: wait for room.
            pollfd ready { descriptor, POLLOUT, 0 };
            poll (&ready, 1, -1);
        }
        else
        {
            failed = true;
            return;
        }
    }
}
