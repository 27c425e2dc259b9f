#include "FillingDrive.h"
#include "FirmwareUpdaterTestAccess.h"
#include "OpenDescriptors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <climits>
#include <mutex>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
    const juce::String updatingText { "Updating the firmware. Do not disconnect the device..." };

    juce::MemoryBlock patternOfSize (size_t size)
    {
        juce::MemoryBlock block (size);
        auto* bytes = static_cast<juce::uint8*> (block.getData());

        for (size_t i = 0; i < size; ++i)
            bytes[i] = (juce::uint8) (i * 31 + (i >> 9));

        return block;
    }

    juce::MemoryBlock contentOf (const juce::File& file)
    {
        juce::MemoryBlock block;
        file.loadFileAsData (block);
        return block;
    }

    int countOpenDescriptors()
    {
        auto* directory = opendir ("/proc/self/fd");
        int count = 0;

        while (const auto* entry = readdir (directory))
            if (entry->d_name[0] != '.')
                ++count;

        closedir (directory);
        return count - 1;   // the listing's own
    }

    /** The copy's wait for its file ends a watcher of device changes, whose inotify descriptor
        is closed in the background (the kernel takes a grace period over it): the count comes
        back within moments, or something was left open.
    */
    bool descriptorsReturnTo (int count)
    {
        for (auto attempt = 0; attempt < 400 && countOpenDescriptors() != count; ++attempt)
            std::this_thread::sleep_for (std::chrono::milliseconds (5));

        return countOpenDescriptors() == count;
    }

    long long millisecondsSince (std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start).count();
    }
}

//==============================================================================
/*  The syncs of one file, seen as the size that the file had at each: the system's own fsync is
    called through this one, which the test program defines for itself.
*/
namespace
{
    std::mutex syncsLock;
    std::string watchedPath;
    std::vector<long long> syncedSizes;

    void watchSyncsOf (const juce::File& file)
    {
        const std::lock_guard<std::mutex> guard (syncsLock);
        watchedPath = file.getFullPathName().toStdString();
        syncedSizes.clear();
    }

    std::vector<long long> syncsSeen()
    {
        const std::lock_guard<std::mutex> guard (syncsLock);
        watchedPath.clear();
        return syncedSizes;
    }
}

extern "C" int fsync (int descriptor)
{
    static const auto systemFsync = reinterpret_cast<int (*) (int)> (dlsym (RTLD_NEXT, "fsync"));

    {
        const std::lock_guard<std::mutex> guard (syncsLock);
        char path[PATH_MAX] {};
        struct stat info {};

        if (! watchedPath.empty()
             && readlink (("/proc/self/fd/" + std::to_string (descriptor)).c_str(), path, sizeof (path) - 1) > 0
             && watchedPath == path && fstat (descriptor, &info) == 0)
            syncedSizes.push_back ((long long) info.st_size);
    }

    return systemFsync (descriptor);
}

//==============================================================================
class FirmwareCopy : public testing::Test
{
protected:
    void TearDown() override
    {
        root.deleteRecursively (false);
    }

    /** True when the copy says it wrote every byte. */
    bool copy (const juce::MemoryBlock& image, const juce::File& bootDrive)
    {
        return FirmwareUpdaterTestAccess::copyFirmware (updater, image, bootDrive);
    }

    std::vector<double> progressValues() const
    {
        std::vector<double> values;

        for (const auto& report : reports)
            values.push_back (report.second);

        return values;
    }

    // A name of its own: CTest runs the test programs side by side.
    juce::File root { juce::File::createTempFile ("velmir-copy") };
    juce::File drive { root.getChildFile ("RPI-RP2") };
    juce::File target { drive.getChildFile ("VelmirTW38.uf2") };

    std::vector<std::pair<juce::String, double>> reports;
    std::function<void()> afterReport;

    FirmwareUpdater updater { [this] (const juce::String& message, double progress)
                              {
                                  reports.emplace_back (message, progress);

                                  if (afterReport != nullptr)
                                      afterReport();
                              },
                              [] (bool, const juce::String&) {} };
};

//==============================================================================
struct ChunkCase
{
    size_t imageSize;
    std::vector<double> progress;
};

class FirmwareCopyChunks : public FirmwareCopy,
                           public testing::WithParamInterface<ChunkCase> {};

TEST_P (FirmwareCopyChunks, WritesTheExactBytesAndReportsAfterEachChunk)
{
    ASSERT_TRUE (drive.createDirectory());
    const auto image = patternOfSize (GetParam().imageSize);

    EXPECT_TRUE (copy (image, drive));

    // Made even for an empty image, so a file that never opened cannot pass for it.
    ASSERT_TRUE (target.existsAsFile());
    EXPECT_EQ (contentOf (target), image);
    EXPECT_EQ (progressValues(), GetParam().progress);

    for (const auto& report : reports)
        EXPECT_EQ (report.first, updatingText);
}

// Pieces of 32 KiB up to the image's final 512-byte block, then that block on its own.
INSTANTIATE_TEST_SUITE_P (Sizes, FirmwareCopyChunks, testing::Values (
    ChunkCase { 40000, { 0.8192, 39488.0 / 40000.0, 1.0 } },
    ChunkCase { 32768, { 32256.0 / 32768.0, 1.0 } },
    ChunkCase { 100000, { 32768.0 / 100000.0, 65536.0 / 100000.0, 98304.0 / 100000.0, 99488.0 / 100000.0, 1.0 } },
    ChunkCase { 512, { 1.0 } },
    ChunkCase { 0, {} }));

TEST_F (FirmwareCopy, OverwritesALongerFileFromItsStartWithoutTruncatingIt)
{
    ASSERT_TRUE (drive.createDirectory());
    juce::MemoryBlock old (100000);
    old.fillWith (0xee);
    ASSERT_TRUE (target.replaceWithData (old.getData(), old.getSize()));
    const auto image = patternOfSize (40000);

    copy (image, drive);

    const auto written = contentOf (target);
    ASSERT_EQ (written.getSize(), old.getSize());
    EXPECT_EQ (juce::MemoryBlock (written.getData(), 40000), image);
    EXPECT_EQ (juce::MemoryBlock (static_cast<const char*> (written.getData()) + 40000, 60000),
               juce::MemoryBlock (static_cast<const char*> (old.getData()) + 40000, 60000));
}

TEST_F (FirmwareCopy, WritesOnceTheDriveBecomesWritableAfterSeveralAttempts)
{
    const auto image = patternOfSize (40000);
    const auto start = std::chrono::steady_clock::now();

    // The drive's directory does not exist at first, so attempts fail until it is made.
    std::thread mount ([this]
                       {
                           std::this_thread::sleep_for (std::chrono::milliseconds (1000));
                           drive.createDirectory();
                       });

    EXPECT_TRUE (copy (image, drive));
    mount.join();

    // At the first attempt after the mount, 200 ms apart, not at the end of the 3 s.
    EXPECT_GE (millisecondsSince (start), 1000);
    EXPECT_LT (millisecondsSince (start), 1600);
    EXPECT_EQ (contentOf (target), image);
    EXPECT_EQ (progressValues(), (std::vector<double> { 0.8192, 39488.0 / 40000.0, 1.0 }));
}

TEST_F (FirmwareCopy, GivesUpAfterThreeSecondsWithoutAReportWhenTheFileNeverOpens)
{
    // Root ignores permissions, so the name is taken by a directory instead.
    ASSERT_TRUE (target.createDirectory());
    const auto descriptorsBefore = countOpenDescriptors();
    const auto start = std::chrono::steady_clock::now();

    EXPECT_FALSE (copy (patternOfSize (40000), drive));

    EXPECT_GE (millisecondsSince (start), 3000);
    EXPECT_LT (millisecondsSince (start), 3600);
    EXPECT_TRUE (reports.empty());
    EXPECT_TRUE (target.isDirectory());
    EXPECT_TRUE (descriptorsReturnTo (descriptorsBefore)) << countOpenDescriptors() << " open, " << descriptorsBefore << " before";
}

TEST_F (FirmwareCopy, AStopRequestDuringTheWritingDoesNotInterruptIt)
{
    ASSERT_TRUE (drive.createDirectory());
    const auto image = patternOfSize (100000);
    afterReport = [this] { updater.signalThreadShouldExit(); };

    copy (image, drive);

    EXPECT_EQ (reports.size(), 5u);
    EXPECT_EQ (contentOf (target), image);
}

// The boot loader sees only what was synced: each 32 KiB piece before the final block is synced
// before the next is written, then the final block on its own.
TEST_F (FirmwareCopy, SyncsEachPieceBeforeWritingTheNext)
{
    ASSERT_TRUE (drive.createDirectory());
    watchSyncsOf (target);

    EXPECT_TRUE (copy (patternOfSize (100000), drive));

    EXPECT_EQ (syncsSeen(), (std::vector<long long> { 32768, 65536, 98304, 99488, 100000 }));
}

TEST_F (FirmwareCopy, ADriveThatFillsUpStopsTheCopyShort)
{
    ASSERT_TRUE (drive.createDirectory());
    FillingDrive filling;
    filling.fillAt (40000);

    EXPECT_FALSE (copy (patternOfSize (100000), drive));

    EXPECT_EQ (progressValues(), (std::vector<double> { 32768.0 / 100000.0 }));
}

// The boot loader restarts as the final block lands, so that block's write may fail without
// meaning anything; a failure anywhere before it, in the last 32 KiB too, stops the copy short.
TEST_F (FirmwareCopy, OnlyTheFinalBlockMayFailWithoutStoppingTheCopyShort)
{
    struct Case { const char* name; rlim_t fullAt; bool delivered; };

    const Case cases[] = {
        { "full 1 KiB before the end", 100000 - 1024, false },
        { "full 1 byte before the final block", 100000 - 513, false },
        { "full at the final block", 100000 - 512, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        target.deleteFile();
        ASSERT_TRUE (drive.createDirectory());
        FillingDrive filling;
        filling.fillAt (c.fullAt);

        EXPECT_EQ (copy (patternOfSize (100000), drive), c.delivered);
    }
}

// A program started during the copy (the browser, from the link) must not inherit the file.
TEST_F (FirmwareCopy, HoldsTheFileCloseOnExec)
{
    ASSERT_TRUE (drive.createDirectory());
    std::vector<std::optional<bool>> closeOnExec;
    afterReport = [&]
    {
        for (const auto descriptor : OpenDescriptors::on (target.getFullPathName().toStdString()))
            closeOnExec.push_back (OpenDescriptors::isCloseOnExec (descriptor));
    };

    EXPECT_TRUE (copy (patternOfSize (40000), drive));

    ASSERT_FALSE (closeOnExec.empty());

    for (const auto& flag : closeOnExec)
        EXPECT_EQ (flag, std::optional<bool> (true));
}

TEST_F (FirmwareCopy, ClosesTheFileItWrote)
{
    ASSERT_TRUE (drive.createDirectory());
    const auto descriptorsBefore = countOpenDescriptors();

    copy (patternOfSize (40000), drive);

    EXPECT_TRUE (descriptorsReturnTo (descriptorsBefore)) << countOpenDescriptors() << " open, " << descriptorsBefore << " before";
}

//==============================================================================
// A volume that looks like the boot drive can hold anything under the file's name.
// Each of these counts as a file that does not open. A stop request is raised first,
// so the copy makes a single attempt instead of retrying for three seconds: an attempt
// that wrongly opened the name would still write the whole image.
struct ForeignEntryCase
{
    const char* name;
    std::function<void (const juce::File& target, const juce::File& outside)> make;
};

// Names the case in failure messages instead of dumping its bytes.
static void PrintTo (const ForeignEntryCase& testCase, std::ostream* stream)  { *stream << testCase.name; }

class FirmwareCopyForeignEntry : public FirmwareCopy,
                                 public testing::WithParamInterface<ForeignEntryCase> {};

TEST_P (FirmwareCopyForeignEntry, IsNeverWrittenThrough)
{
    ASSERT_TRUE (drive.createDirectory());
    const auto outside = root.getChildFile ("outside.txt");
    GetParam().make (target, outside);
    const auto outsideBefore = outside.existsAsFile() ? contentOf (outside) : juce::MemoryBlock();
    const auto descriptorsBefore = countOpenDescriptors();
    updater.signalThreadShouldExit();

    copy (patternOfSize (40000), drive);

    EXPECT_TRUE (reports.empty());
    EXPECT_EQ (outside.existsAsFile() ? contentOf (outside) : juce::MemoryBlock(), outsideBefore);
    EXPECT_TRUE (descriptorsReturnTo (descriptorsBefore)) << countOpenDescriptors() << " open, " << descriptorsBefore << " before";

    struct stat info;
    ASSERT_EQ (lstat (target.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_FALSE (S_ISREG (info.st_mode));
}

INSTANTIATE_TEST_SUITE_P (Entries, FirmwareCopyForeignEntry, testing::Values (
    ForeignEntryCase { "LinkToAFile", [] (const juce::File& target, const juce::File& outside)
                       {
                           ASSERT_TRUE (outside.replaceWithText ("a file of the user's"));
                           ASSERT_EQ (symlink (outside.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()), 0);
                       } },
    ForeignEntryCase { "LinkToNothing", [] (const juce::File& target, const juce::File& outside)
                       {
                           ASSERT_EQ (symlink (outside.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()), 0);
                       } },
    ForeignEntryCase { "Directory", [] (const juce::File& target, const juce::File&)
                       {
                           ASSERT_TRUE (target.createDirectory());
                       } }),
    [] (const testing::TestParamInfo<ForeignEntryCase>& testInfo) { return std::string (testInfo.param.name); });

// Only a plain file is written: a pipe (or a device node) of that name is left alone.
TEST_F (FirmwareCopy, ANamedPipeOfThatNameGetsNothing)
{
    ASSERT_TRUE (drive.createDirectory());
    ASSERT_EQ (mkfifo (target.getFullPathName().toRawUTF8(), 0644), 0);
    const auto reader = open (target.getFullPathName().toRawUTF8(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE (reader, 0);
    updater.signalThreadShouldExit();

    copy (patternOfSize (40000), drive);

    char byte;
    EXPECT_LE (read (reader, &byte, 1), 0);
    EXPECT_TRUE (reports.empty());
    close (reader);
}
