// Fifty successful updates in a row in one process: the full sequence with the real device
// lookups (fixture sysfs tree and mount table), the download from the loopback server, the
// boot-mode signal on a pseudo-terminal and the copy onto the simulated device's drive.
// Nothing may pile up across runs: no descriptor, no thread, no memory.

#include "LocalHttpServer.h"
#include "SimulatedDevice.h"
#include "Uf2TestImage.h"

#include "update/FirmwareUpdater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <dirent.h>

#if defined (__SANITIZE_ADDRESS__) || defined (__SANITIZE_THREAD__)
 #define VELMIR_SANITIZED_BUILD 1
#elif defined (__has_feature)
 #if __has_feature (address_sanitizer) || __has_feature (thread_sanitizer)
  #define VELMIR_SANITIZED_BUILD 1
 #endif
#endif

namespace
{
    //==============================================================================
    struct ProcessFigures
    {
        int descriptors = 0;
        int threads = 0;
        long residentKiB = 0;
    };

    int countOpenDescriptors()
    {
        auto* directory = opendir ("/proc/self/fd");

        if (directory == nullptr)
            return -1;

        int entries = 0;

        while (auto* entry = readdir (directory))
            if (entry->d_name[0] != '.')
                ++entries;

        closedir (directory);
        return entries - 1;     // the directory stream's own descriptor
    }

    long statusValue (const std::string& key)
    {
        std::ifstream status ("/proc/self/status");

        for (std::string line; std::getline (status, line);)
            if (line.compare (0, key.size() + 1, key + ":") == 0)
                return std::stol (line.substr (key.size() + 1));

        return -1;
    }

    ProcessFigures takeFigures()
    {
        return { countOpenDescriptors(), (int) statusValue ("Threads"), statusValue ("VmRSS") };
    }

    /** The fewest descriptors and threads seen over a second: a run's last wait ends its watcher
        of device changes as the run ends, and a thread of its own closes the watch, which the
        kernel can take 15 ms and more to do. A leak never goes back down.
    */
    ProcessFigures takeSettledFigures()
    {
        auto fewest = takeFigures();

        for (auto reading = 0; reading < 10; ++reading)
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (100));
            const auto next = takeFigures();

            if (next.descriptors + next.threads < fewest.descriptors + fewest.threads)
                fewest = next;
        }

        return fewest;
    }

    std::string describe (const ProcessFigures& f)
    {
        std::ostringstream text;
        text << f.descriptors << " descriptors, " << f.threads << " threads, " << f.residentKiB << " KiB resident";
        return text.str();
    }

    //==============================================================================
    /** The updater's final reports, counted; the rest of the reports are not needed here.
        Written on the update thread and read after it has ended.
    */
    struct FinalReports
    {
        void add (bool success, const juce::String& message)
        {
            ++count;
            lastSuccess = success;
            lastMessage = message;
        }

        int count = 0;
        bool lastSuccess = false;
        juce::String lastMessage;
    };
}

//==============================================================================
TEST (LongRun, FiftyUpdatesInARowLeaveNoDescriptorThreadOrMemoryBehind)
{
    constexpr int runs = 50;
    constexpr int imageBlocks = 100;    // 51,200 bytes: two pieces for the copy, seven for the download

    SimulatedDevice device;
    const auto image = Uf2TestImage::make (imageBlocks);
    const auto firmwareOnDrive = device.bootDriveDirectory().getChildFile (FirmwareUpdater::firmwareFileName);

    // Each run is one session of the application: an updater (and, here, a server) made for
    // it and destroyed after it, as when the user presses "CLOSE" after the success. The
    // server keeps its connection threads until it is destroyed, so it goes with each run.
    auto updateOnce = [&] (int run)
    {
        SCOPED_TRACE ("run " + std::to_string (run));

        LocalHttpServer server;
        server.respondAlways (LocalHttpServer::Response::ok ({ static_cast<const char*> (image.getData()), image.getSize() }));

        UpdaterSettings settings;
        settings.deviceLocations = device.locations();
        settings.firmwareAddress = server.addressOf ("/products/46/files/VelmirTW38.uf2.bin");
        settings.bootDriveTimeoutMs = 3000;
        settings.driveGoneTimeoutMs = 3000;
        settings.serialPortTimeoutMs = 3000;

        FinalReports finals;
        FirmwareUpdater updater ([] (const juce::String&, double) {},
                                 [&finals] (bool success, const juce::String& message) { finals.add (success, message); },
                                 settings);

        updater.startThread();
        ASSERT_TRUE (updater.waitForThreadToExit (30000));

        EXPECT_EQ (finals.count, 1);
        EXPECT_TRUE (finals.lastSuccess);
        EXPECT_EQ (finals.lastMessage, "Your VELMIR TW38 has been updated.");
        EXPECT_FALSE (updater.deviceBusy());
        EXPECT_EQ (server.getRequests().size(), 1u);

        // The boot loader's drive is virtual and keeps no file from one session to the next;
        // the fixture's drive is a plain directory, so the written file is taken away here.
        firmwareOnDrive.deleteFile();
    };

    // The first run sets up what lives as long as the process: the network library's
    // global state, the framework's singletons, the allocator's pools.
    updateOnce (0);

    if (testing::Test::HasFailure())
        return;

    const auto before = takeSettledFigures();

    for (int run = 1; run <= runs && ! testing::Test::HasFailure(); ++run)
        updateOnce (run);

    const auto after = takeSettledFigures();

    std::cout << "before " << runs << " updates: " << describe (before) << "\n"
              << "after  " << runs << " updates: " << describe (after) << std::endl;
    RecordProperty ("before", describe (before));
    RecordProperty ("after", describe (after));

    EXPECT_EQ (device.bootModeSignalCount(), runs + 1);
    EXPECT_TRUE (device.flashedImage() == image);

    EXPECT_EQ (after.descriptors, before.descriptors);
    // A thread of the first run may still be ending as the figures are taken (seen under the
    // address sanitizer's pace); one left behind by each run would add fifty.
    EXPECT_LE (after.threads, before.threads);

   #ifndef VELMIR_SANITIZED_BUILD
    // A leak of even one image per run would add 2.5 MB; allocator noise stays far below 1 MiB.
    EXPECT_LE (after.residentKiB - before.residentKiB, 1024);
   #endif
}
