#include "update/FirmwareFile.h"
#include "device/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    using Problem = FirmwareFile::Problem;

    // Small enough to write in a moment: the reader is given its limit as the updater gives it
    // the download's. Four of the reader's pieces.
    constexpr size_t limit = 256 * 1024;

    std::string bytesOfSize (size_t size)
    {
        std::string bytes (size, '\0');

        for (size_t i = 0; i < size; ++i)
            bytes[i] = (char) ((i * 7 + i / 251) & 0xff);

        return bytes;
    }

    std::string contentOf (const juce::MemoryBlock& image)
    {
        return std::string (static_cast<const char*> (image.getData()), image.getSize());
    }

    const char* nameOf (Problem problem)
    {
        switch (problem)
        {
            case Problem::none:         return "none";
            case Problem::missing:      return "missing";
            case Problem::directory:    return "directory";
            case Problem::device:       return "device";
            case Problem::namedPipe:    return "namedPipe";
            case Problem::socket:       return "socket";
            case Problem::notPermitted: return "notPermitted";
            case Problem::tooLarge:     return "tooLarge";
            case Problem::cutShort:     return "cutShort";
            case Problem::changed:      return "changed";
            case Problem::terminal:     return "terminal";
            case Problem::unreadable:   return "unreadable";
            case Problem::stopped:      return "stopped";
        }

        return "?";
    }

    /** While a read runs: a reader held in open() by a FIFO without a writer is let go (a writer
        comes and goes at once), so that a reader that waits shows as a wrong answer, not a hang.
    */
    class BlockedReaderRelease final
    {
    public:
        explicit BlockedReaderRelease (const std::string& fifo)
            : releaser ([this, fifo]
                        {
                            while (! done)
                            {
                                // Opens only while a reader has the FIFO open.
                                const auto writer = open (fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);

                                if (writer >= 0)
                                {
                                    close (writer);
                                    return;
                                }

                                usleep (10000);
                            }
                        })
        {
        }

        ~BlockedReaderRelease()
        {
            done = true;
            releaser.join();
        }

    private:
        std::atomic<bool> done { false };
        std::thread releaser;
    };
}

//==============================================================================
/*  A file named on the command line: only a regular file is read, whole, and the rest is
    refused before a byte is read or a device is opened.
*/
class FirmwareFileRead : public testing::Test
{
public:
    FirmwareFileRead()
    {
        chmod (folder.getPath().c_str(), 0755);
    }

    ~FirmwareFileRead() override
    {
        for (const auto descriptor : heldOpen)
            close (descriptor);
    }

    std::string pathOf (const std::string& name) const   { return folder.getPath() + "/" + name; }

    std::string writeFile (const std::string& name, size_t size, mode_t mode = 0644)
    {
        written = bytesOfSize (size);
        const auto path = pathOf (name);
        const auto descriptor = open (path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
        EXPECT_GE (descriptor, 0) << path;
        EXPECT_EQ (::write (descriptor, written.data(), written.size()), (ssize_t) written.size());
        fchmod (descriptor, mode);
        close (descriptor);
        return path;
    }

    std::string linkTo (const std::string& target)
    {
        const auto path = pathOf ("link.uf2");
        EXPECT_EQ (symlink (target.c_str(), path.c_str()), 0);
        return path;
    }

    FirmwareFile::Outcome read (const std::string& path, juce::MemoryBlock& image,
                                const FirmwareFile::ProgressCallback& onProgress = nullptr)
    {
        struct stat info;
        std::unique_ptr<BlockedReaderRelease> release;

        if (stat (path.c_str(), &info) == 0 && S_ISFIFO (info.st_mode))
            release = std::make_unique<BlockedReaderRelease> (path);

        return FirmwareFile (path, limit).read (image, nullptr, onProgress);
    }

    TemporaryDirectory folder;
    std::string written;
    std::vector<int> heldOpen;   // until the test ends: a terminal's other side
};

//==============================================================================
struct FileCase
{
    const char* name;
    std::string (*make) (FirmwareFileRead& test);
    Problem problem;
    void (*duringRead) (const std::string& path) = nullptr;    // after the first piece
    bool readAsAnotherUser = false;
};

static void PrintTo (const FileCase& testCase, std::ostream* stream)  { *stream << testCase.name; }

class FirmwareFileCases : public FirmwareFileRead,
                          public testing::WithParamInterface<FileCase>
{
};

TEST_P (FirmwareFileCases, ReadsARegularFileWholeAndRefusesAnythingElse)
{
    const auto& testCase = GetParam();
    const auto path = testCase.make (*this);
    auto changedOnce = false;
    juce::MemoryBlock image ("left over", 9);

    // root reads everything: its file system user becomes another for this thread alone, which
    // takes away its right to read what it may not.
    const auto asAnotherUser = testCase.readAsAnotherUser && geteuid() == 0;

    if (asAnotherUser)
        setfsuid (65534);

    const auto outcome = read (path, image, [&] (double)
                               {
                                   if (testCase.duringRead != nullptr && ! std::exchange (changedOnce, true))
                                       testCase.duringRead (path);
                               });

    if (asAnotherUser)
        setfsuid (0);

    EXPECT_STREQ (nameOf (outcome.problem), nameOf (testCase.problem));

    if (testCase.problem == Problem::none)
        EXPECT_TRUE (contentOf (image) == written) << "read " << image.getSize() << " bytes of " << written.size();
    else
        EXPECT_EQ (image.getSize(), 0u) << "a failed read left a part of an image";
}

INSTANTIATE_TEST_SUITE_P (Files, FirmwareFileCases, testing::Values (
    FileCase { "RegularFile", [] (FirmwareFileRead& fixture) { return fixture.writeFile ("image.uf2", 3 * 65536 + 1000); }, Problem::none },
    // Read whole; the image check refuses it afterwards, as it refuses an empty download.
    FileCase { "EmptyFile", [] (FirmwareFileRead& fixture) { return fixture.writeFile ("empty.uf2", 0); }, Problem::none },
    FileCase { "FileOfTheLargestSize", [] (FirmwareFileRead& fixture) { return fixture.writeFile ("image.uf2", limit); }, Problem::none },
    FileCase { "FileOneByteOverTheLimit", [] (FirmwareFileRead& fixture) { return fixture.writeFile ("image.uf2", limit + 1); },
               Problem::tooLarge },
    // Refused by its size alone: a reader that tried would need a terabyte of memory.
    FileCase { "SparseFileOfATerabyte",
               [] (FirmwareFileRead& fixture)
               {
                   const auto path = fixture.writeFile ("huge.uf2", 0);
                   EXPECT_EQ (truncate (path.c_str(), (off_t) 1 << 40), 0);
                   return path;
               },
               Problem::tooLarge },
    FileCase { "Directory", [] (FirmwareFileRead& fixture) { return fixture.folder.getPath(); }, Problem::directory },
    FileCase { "FifoWithoutAWriter",
               [] (FirmwareFileRead& fixture)
               {
                   const auto path = fixture.pathOf ("fifo.uf2");
                   EXPECT_EQ (mkfifo (path.c_str(), 0644), 0);
                   return path;
               },
               Problem::namedPipe },
    // Endless: a reader that took it would stop only at the size limit.
    FileCase { "DeviceNode", [] (FirmwareFileRead&) { return std::string ("/dev/zero"); }, Problem::device },
    FileCase { "LinkToARegularFile", [] (FirmwareFileRead& fixture) { return fixture.linkTo (fixture.writeFile ("image.uf2", 70000)); },
               Problem::none },
    FileCase { "LinkToADeviceNode", [] (FirmwareFileRead& fixture) { return fixture.linkTo ("/dev/zero"); }, Problem::device },
    FileCase { "LinkToNothing", [] (FirmwareFileRead& fixture) { return fixture.linkTo (fixture.pathOf ("gone.uf2")); }, Problem::missing },
    FileCase { "Missing", [] (FirmwareFileRead& fixture) { return fixture.pathOf ("gone.uf2"); }, Problem::missing },
    FileCase { "NoPermission", [] (FirmwareFileRead& fixture) { return fixture.writeFile ("image.uf2", 1024, 0); }, Problem::notPermitted,
               nullptr, true },
    FileCase { "CutShortWhileRead", [] (FirmwareFileRead& fixture) { return fixture.writeFile ("image.uf2", limit); }, Problem::cutShort,
               [] (const std::string& path) { EXPECT_EQ (truncate (path.c_str(), 100000), 0); } },
    FileCase { "GrownWhileRead", [] (FirmwareFileRead& fixture) { return fixture.writeFile ("image.uf2", limit - 1024); }, Problem::changed,
               [] (const std::string& path)
               {
                   const auto descriptor = open (path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
                   EXPECT_EQ (::write (descriptor, "more", 4), 4);
                   close (descriptor);
               } },
    // Same size: only its time tells (set far from now, since a write within the same tick of the
    // file system's clock leaves the time as it was).
    FileCase { "RewrittenInPlaceWhileRead", [] (FirmwareFileRead& fixture) { return fixture.writeFile ("image.uf2", limit); },
               Problem::changed,
               [] (const std::string& path)
               {
                   const auto descriptor = open (path.c_str(), O_WRONLY | O_CLOEXEC);
                   EXPECT_EQ (pwrite (descriptor, "new", 3, 200000), 3);
                   const timespec longAgo[2] { { 1000000000, 0 }, { 1000000000, 0 } };
                   EXPECT_EQ (futimens (descriptor, longAgo), 0);
                   close (descriptor);
               } }),
    [] (const testing::TestParamInfo<FileCase>& testInfo) { return std::string (testInfo.param.name); });

/*  Refused by what its name leads to, before it is opened: opening a FIFO lets a writer waiting for a
    reader go on (and may wait for one), and opening a device node reaches its driver. What an open
    of these reaches is told by the system's own note of each open (inotify), not by the answer.
*/
TEST_F (FirmwareFileRead, NeverOpensAFifoOrADeviceNode)
{
    const auto fifo = pathOf ("fifo.uf2");
    ASSERT_EQ (mkfifo (fifo.c_str(), 0644), 0);

    for (const auto& path : { fifo, std::string ("/dev/zero"), linkTo ("/dev/zero") })
    {
        SCOPED_TRACE (path);
        const auto notes = inotify_init1 (IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE (notes, 0);
        ASSERT_GE (inotify_add_watch (notes, path.c_str(), IN_OPEN), 0);

        juce::MemoryBlock image;
        EXPECT_FALSE (read (path, image).succeeded());

        char events[4096];
        EXPECT_LT (::read (notes, events, sizeof (events)), 0) << "it was opened";
        close (notes);
    }
}

//==============================================================================
/*  "-": standard input, piped in or redirected from a file; never a terminal, nor a device. */
struct InputCase
{
    const char* name;
    int (*make) (FirmwareFileRead& test, std::vector<std::thread>& writers);
    Problem problem;
};

static void PrintTo (const InputCase& testCase, std::ostream* stream)  { *stream << testCase.name; }

class StandardInputCases : public FirmwareFileRead,
                           public testing::WithParamInterface<InputCase>
{
public:
    /** The reading end of a pipe into which a thread of its own writes `size` bytes, then closes it. */
    static int pipeOf (FirmwareFileRead& test, std::vector<std::thread>& writers, size_t size)
    {
        int ends[2];
        EXPECT_EQ (pipe2 (ends, O_CLOEXEC), 0);
        test.written = bytesOfSize (size);

        writers.emplace_back ([bytes = test.written, writeEnd = ends[1]]
                              {
                                  for (size_t sent = 0; sent < bytes.size();)
                                  {
                                      const auto count = ::write (writeEnd, bytes.data() + sent, bytes.size() - sent);

                                      if (count <= 0)
                                          break;

                                      sent += (size_t) count;
                                  }

                                  close (writeEnd);
                              });
        return ends[0];
    }
};

TEST_P (StandardInputCases, ReadsAPipeOrAFileToItsEnd)
{
    std::vector<std::thread> writers;
    const auto input = GetParam().make (*this, writers);
    ASSERT_GE (input, 0);

    juce::MemoryBlock image;
    const auto outcome = FirmwareFile (FirmwareFile::standardInputName, limit, input).read (image, nullptr, nullptr);

    close (input);

    for (auto& writer : writers)
        writer.join();

    EXPECT_STREQ (nameOf (outcome.problem), nameOf (GetParam().problem));

    if (GetParam().problem == Problem::none)
        EXPECT_TRUE (contentOf (image) == written) << "read " << image.getSize() << " bytes of " << written.size();
    else
        EXPECT_EQ (image.getSize(), 0u);
}

INSTANTIATE_TEST_SUITE_P (Inputs, StandardInputCases, testing::Values (
    InputCase { "Pipe", [] (FirmwareFileRead& fixture, std::vector<std::thread>& w) { return StandardInputCases::pipeOf (fixture, w, 200000); },
                Problem::none },
    InputCase { "EmptyPipe", [] (FirmwareFileRead& fixture, std::vector<std::thread>& w) { return StandardInputCases::pipeOf (fixture, w, 0); },
                Problem::none },
    InputCase { "PipeOfTheLargestSize",
                [] (FirmwareFileRead& fixture, std::vector<std::thread>& w) { return StandardInputCases::pipeOf (fixture, w, limit); },
                Problem::none },
    InputCase { "PipeOneByteOverTheLimit",
                [] (FirmwareFileRead& fixture, std::vector<std::thread>& w) { return StandardInputCases::pipeOf (fixture, w, limit + 1); },
                Problem::tooLarge },
    InputCase { "RegularFile",
                [] (FirmwareFileRead& fixture, std::vector<std::thread>&)
                {
                    return open (fixture.writeFile ("image.uf2", 100000).c_str(), O_RDONLY | O_CLOEXEC);
                },
                Problem::none },
    InputCase { "Terminal",
                [] (FirmwareFileRead& fixture, std::vector<std::thread>&)
                {
                    // Its other side stays open: a terminal without one is hung up, and no longer a terminal.
                    int controller = -1, terminal = -1;
                    EXPECT_EQ (openpty (&controller, &terminal, nullptr, nullptr, nullptr), 0);
                    fixture.heldOpen.push_back (controller);
                    return terminal;
                },
                Problem::terminal },
    InputCase { "DeviceNode", [] (FirmwareFileRead&, std::vector<std::thread>&) { return open ("/dev/null", O_RDONLY | O_CLOEXEC); },
                Problem::device },
    InputCase { "Directory",
                [] (FirmwareFileRead& fixture, std::vector<std::thread>&) { return open (fixture.folder.getPath().c_str(), O_RDONLY | O_CLOEXEC); },
                Problem::directory }),
    [] (const testing::TestParamInfo<InputCase>& testInfo) { return std::string (testInfo.param.name); });

//==============================================================================
TEST_F (FirmwareFileRead, ReportsTheFractionReadOfAFileButNoneOfAPipe)
{
    std::vector<double> fractions;
    juce::MemoryBlock image;
    ASSERT_TRUE (read (writeFile ("image.uf2", 3 * 65536 + 1000), image, [&] (double f) { fractions.push_back (f); }).succeeded());

    ASSERT_EQ (fractions.size(), 4u);
    EXPECT_TRUE (std::is_sorted (fractions.begin(), fractions.end()) && fractions.front() > 0.0);
    EXPECT_EQ (fractions.back(), 1.0);

    int ends[2];
    ASSERT_EQ (pipe2 (ends, O_CLOEXEC), 0);
    ASSERT_EQ (::write (ends[1], "image", 5), 5);
    close (ends[1]);

    auto reported = false;
    EXPECT_TRUE (FirmwareFile ("-", limit, ends[0]).read (image, nullptr, [&] (double) { reported = true; }).succeeded());
    EXPECT_FALSE (reported);
    close (ends[0]);
}

TEST_F (FirmwareFileRead, AStopEndsTheWaitOnAPipeThatGivesNothing)
{
    int ends[2];
    ASSERT_EQ (pipe2 (ends, O_CLOEXEC), 0);

    // The writer stays, silent: only the stop, asked for at the second look, ends the read.
    int looks = 0;
    juce::MemoryBlock image;
    const auto outcome = FirmwareFile ("-", limit, ends[0]).read (image, [&looks] { return ++looks > 1; }, nullptr);

    EXPECT_STREQ (nameOf (outcome.problem), nameOf (Problem::stopped));
    close (ends[0]);
    close (ends[1]);
}

//==============================================================================
/*  The texts: each failure is Error 2 (the command's status 2) on two lines, what happened and
    what to do, and the name given is shown so that no byte of it can break the lines or drive
    the terminal.
*/
TEST (FirmwareFileTexts, EveryFailureIsError2OnTwoLines)
{
    const FirmwareFile file ("image.uf2", 16 * 1024 * 1024);
    const FirmwareFile input ("-", 16 * 1024 * 1024);

    for (auto problem : { Problem::missing, Problem::directory, Problem::device, Problem::namedPipe, Problem::socket,
                          Problem::notPermitted, Problem::tooLarge, Problem::cutShort, Problem::changed, Problem::terminal,
                          Problem::unreadable })
    {
        for (const auto* reader : { &file, &input })
        {
            const auto text = reader->failureText ({ problem, EIO });
            EXPECT_TRUE (text.startsWith ("Error 2: unable to read the firmware ")) << text;
            EXPECT_EQ (juce::StringArray::fromLines (text).size(), 2) << text;
            EXPECT_TRUE (text.upToFirstOccurrenceOf ("\n", false, false).endsWith (".") && text.endsWith (".")) << text;
        }
    }

    EXPECT_EQ (file.failureText ({ Problem::missing, ENOENT }),
               "Error 2: unable to read the firmware file 'image.uf2': there is no such file.\n"
               "Check the file's name and folder, then retry.");
    EXPECT_EQ (file.failureText ({ Problem::tooLarge }).upToFirstOccurrenceOf ("\n", false, false),
               "Error 2: unable to read the firmware file 'image.uf2': it is larger than the largest firmware image (16 MiB).");
    EXPECT_EQ (file.failureText ({ Problem::unreadable, EIO }).upToFirstOccurrenceOf ("\n", false, false),
               "Error 2: unable to read the firmware file 'image.uf2': the system could not read it (Input/output error).");
    EXPECT_EQ (file.notValidText(), "Error 3: the firmware file 'image.uf2' is not valid.\nYour device has not been changed.");
    EXPECT_EQ (input.notValidText(), "Error 3: the firmware from standard input is not valid.\nYour device has not been changed.");
}

TEST (FirmwareFileTexts, ShowTheNameWithEveryControlCharacterEscaped)
{
    const struct { std::string name, shown; } cases[] {
        { "/home/alice/TW38 v2.uf2", "'/home/alice/TW38 v2.uf2'" },
        { "Übung-€.uf2", "'Übung-€.uf2'" },
        { "a\nError 1: b.uf2", "'a\\x0aError 1: b.uf2'" },
        { "\x1b]0;owned\x07\x1b[2J.uf2", "'\\x1b]0;owned\\x07\\x1b[2J.uf2'" },
        { "c1-\xc2\x9b" "31m.uf2", "'c1-\\x9b31m.uf2'" },
        { "not-utf8-\xff\xfe.uf2", "'not-utf8-\\xff\\xfe.uf2'" },
        { "back\\slash", "'back\\x5cslash'" },
    };

    for (const auto& c : cases)
    {
        const auto text = FirmwareFile (c.name, 1024).notValidText();
        EXPECT_EQ (text, "Error 3: the firmware file " + juce::String::fromUTF8 (c.shown.c_str()) + " is not valid.\n"
                         "Your device has not been changed.") << c.shown;
    }
}
