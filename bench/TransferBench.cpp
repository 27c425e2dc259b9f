/*  Benchmarks of the firmware transfer (run through bench/transfer.sh).

    Each figure is the median of several runs, taken in the same run of this program as
    its reference so that both see the same machine load:

    - download of a 16 MiB body from the tests' loopback server, against curl fetching the
      same body from the same server (curl's own transfer time, without its start-up), and
      the same for a 512-byte body, which shows the fixed cost of one request;
    - image check of a valid 16 MiB image, against a loop that reads one word per block;
    - copy of 16 MiB onto a tmpfs directory, against dd bs=32768 oflag=dsync (dd's own time);
    - peak resident memory of a 16 MiB download above the process's baseline, measured in
      a fresh process each time (this program, started with --rss-download);
    - processor time used by a download while the server stalls for three seconds.
*/

#include "update/FirmwareUpdaterTestAccess.h"
#include "support/LocalHttpServer.h"
#include "support/Uf2TestImage.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <sys/resource.h>

namespace
{
    // Bytes in 16 MiB, 16 * 1024 * 1024 = 16777216. It is the size used by the large download, the
    // image check and the copy, and each test image is made from this size divided by
    // Uf2TestImage::blockSize blocks.
    constexpr size_t sixteenMiB = 16 * 1024 * 1024;
    // The path the loopback servers are asked for. benchmarkDownload's server answers any path
    // with its body, and benchmarkPeakMemory's serves 16 MiB for any target other than /small.
    const std::string firmwarePath { "/products/46/files/VelmirTW38.uf2.bin" };

    using Clock = std::chrono::steady_clock;

    // Wall-clock milliseconds from start to now, with the fraction kept, read on the steady clock
    // so that a change of the system time cannot move a figure.
    double millisecondsSince (Clock::time_point start)
    {
        return std::chrono::duration<double, std::milli> (Clock::now() - start).count();
    }

    // Takes the vector by value, so the sort leaves the caller's series in its order. An odd count
    // gives the middle element: {3, 1, 2} sorts to {1, 2, 3} and gives 2. An even count gives the
    // mean of the two middle ones: {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. Each caller passes at
    // least one value, since runs is at least 1.
    double median (std::vector<double> values)
    {
        std::sort (values.begin(), values.end());
        const auto middle = values.size() / 2;
        return values.size() % 2 != 0 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
    }

    // An updater whose progress and finish reports go nowhere, so nothing of its own is printed
    // among the table. Without an address the settings' firmware address is left empty, as for the
    // copy benchmark.
    std::unique_ptr<FirmwareUpdater> silentUpdater (const juce::String& firmwareAddress = {})
    {
        UpdaterSettings settings;
        settings.firmwareAddress = firmwareAddress;
        return std::make_unique<FirmwareUpdater> ([] (const juce::String&, double) {},
                                                  [] (bool, const juce::String&) {},
                                                  settings);
    }

    /** Runs a command and gives its standard output, or nothing when it fails. */
    juce::String outputOf (const juce::StringArray& command, int streams = juce::ChildProcess::wantStdOut)
    {
        juce::ChildProcess process;

        // Gives an empty string both when the command cannot start and when it exits with a
        // non-zero code, so every caller takes empty output as the command having failed.
        if (! process.start (command, streams))
            return {};

        // With wantStdErr added to streams, as for dd, the error stream is read into this text
        // too.
        auto output = process.readAllProcessOutput();
        return process.getExitCode() == 0 ? output : juce::String();
    }

    // Fills the caller's variable so that the compiler cannot drop the work.
    volatile juce::uint32 sink = 0;

    //==============================================================================
    struct Row
    {
        // Every column is already formatted text, so printTable only pads them. met is printed as
        // yes or NO.
        std::string what, ours, reference, ratio, goal;
        bool met;
    };

    // Formats one number through a printf pattern into a 64-byte buffer, which snprintf never
    // overruns; format ("%.2f ms", 12.5) gives "12.50 ms".
    std::string format (const char* pattern, double value)
    {
        char text[64];
        std::snprintf (text, sizeof (text), pattern, value);
        return text;
    }

    // The goal is a bound on ours / reference. For example, 32 ms against curl's 25 ms gives
    // 1.28x, which misses a goal of 1.25.
    Row compare (const std::string& what, const std::string& referenceName, double ours, double reference, double goal)
    {
        const auto ratio = ours / reference;
        return { what, format ("%.2f ms", ours), referenceName + " " + format ("%.2f ms", reference),
                 format ("%.2fx", ratio), format ("<= %.2fx", goal), ratio <= goal };
    }

    //==============================================================================
    Row benchmarkDownload (const std::string& what, size_t bodySize, int runs, double goal)
    {
        // The body is a generated image of bodySize / blockSize whole blocks. If bodySize were not
        // a multiple of the block size, the body would come out shorter and the size check after
        // each download would throw.
        LocalHttpServer server;
        const auto body = Uf2TestImage::make ((int) (bodySize / Uf2TestImage::blockSize));
        server.respondAlways (LocalHttpServer::Response::ok (std::string (static_cast<const char*> (body.getData()), body.getSize())));

        const auto address = server.addressOf (firmwarePath);
        std::vector<double> ours, curl;

        // Each run times our download and then curl's on the same address, so both series see the
        // same load over time. A new updater is made for every run.
        for (int run = 0; run < runs; ++run)
        {
            auto updater = silentUpdater (address);
            juce::MemoryBlock image;
            // Only downloadFirmware is timed, not the making of the updater, just as curl's
            // time_total leaves out curl's start-up.
            const auto start = Clock::now();

            // A failed download or a wrong size ends every benchmark through the exception that
            // main catches, prints and answers with status 1.
            if (! FirmwareUpdaterTestAccess::downloadFirmware (*updater, image) || image.getSize() != bodySize)
                throw std::runtime_error ("the download failed");

            ours.push_back (millisecondsSince (start));

            // curl writes the body to /dev/null and prints only time_total, in seconds. This is
            // turned into milliseconds below, so 0.0123 becomes 12.3 ms.
            const auto seconds = outputOf ({ "curl", "-s", "-o", "/dev/null", "-w", "%{time_total}", address });

            if (seconds.isEmpty())
                throw std::runtime_error ("curl failed");

            curl.push_back (seconds.getDoubleValue() * 1000.0);
        }

        return compare (what, "curl", median (ours), median (curl), goal);
    }

    // Times isValidFirmware on a valid 16 MiB image against a loop that only reads the
    // little-endian 32-bit word at the start of each block. The goal allows twice that loop's
    // time.
    Row benchmarkImageCheck (int runs)
    {
        const auto image = Uf2TestImage::make ((int) (sixteenMiB / Uf2TestImage::blockSize));
        const auto* bytes = static_cast<const juce::uint8*> (image.getData());
        std::vector<double> ours, oneWord;

        for (int run = 0; run < runs; ++run)
        {
            auto start = Clock::now();

            if (! FirmwareUpdater::isValidFirmware (image))
                throw std::runtime_error ("the image check refused a valid image");

            ours.push_back (millisecondsSince (start));

            start = Clock::now();
            juce::uint32 sum = 0;

            for (size_t offset = 0; offset < image.getSize(); offset += Uf2TestImage::blockSize)
                sum += juce::ByteOrder::littleEndianInt (bytes + offset);

            // The volatile sink forces the compiler to keep the loop and its reads, so the
            // reference time is not measured as almost nothing.
            sink = sum;
            oneWord.push_back (millisecondsSince (start));
        }

        return compare ("image check of 16 MiB", "one word per block", median (ours), median (oneWord), 2.0);
    }

    Row benchmarkCopy (int runs)
    {
        // /dev/shm is a tmpfs, so both copies write to memory rather than to a disk.
        // getNonexistentChildFile picks a name that is not yet taken.
        const auto directory = juce::File ("/dev/shm").getNonexistentChildFile ("velmir-bench", {});

        if (! directory.createDirectory())
            throw std::runtime_error ("cannot make a directory in /dev/shm");

        const auto image = Uf2TestImage::make ((int) (sixteenMiB / Uf2TestImage::blockSize));
        const auto source = directory.getChildFile ("source.uf2");
        const auto ourTarget = directory.getChildFile (FirmwareUpdater::firmwareFileName);
        const auto ddTarget = directory.getChildFile ("dd.uf2");
        // dd reads this file, while our copy is handed the image already in memory.
        source.replaceWithData (image.getData(), image.getSize());

        auto updater = silentUpdater();
        std::vector<double> ours, dd;

        for (int run = 0; run < runs; ++run)
        {
            // Each target is deleted before its copy, so every run writes a new file rather than
            // overwriting the last one.
            ourTarget.deleteFile();
            const auto start = Clock::now();
            FirmwareUpdaterTestAccess::copyFirmware (*updater, image, directory);
            ours.push_back (millisecondsSince (start));

            if (ourTarget.getSize() != (juce::int64) sixteenMiB)
                throw std::runtime_error ("the copy failed");

            // dd reports its own time on its last line: "... copied, 0.0123 s, 1.4 GB/s".
            ddTarget.deleteFile();
            const auto report = outputOf ({ "dd", "if=" + source.getFullPathName(), "of=" + ddTarget.getFullPathName(),
                                            "bs=32768", "oflag=dsync" },
                                          juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr);
            // Takes the text after the last "copied," and reads its leading number: " 0.0123 s,
            // 1.4 GB/s" gives 0.0123. Output without that word reads as 0, which the check below
            // refuses.
            const auto seconds = report.fromLastOccurrenceOf ("copied,", false, false).trim().getDoubleValue();

            if (seconds <= 0.0)
                throw std::runtime_error ("dd failed");

            dd.push_back (seconds * 1000.0);
        }

        directory.deleteRecursively (false);
        return compare ("copy 16 MiB onto tmpfs", "dd oflag=dsync", median (ours), median (dd), 1.2);
    }

    //==============================================================================
    juce::int64 statusKiB (const char* field)
    {
        // Returns the number after the first line of this process's status that begins with field.
        // For example, "VmRSS:   10240 kB" gives 10240, since stoll skips the spaces and stops at
        // " kB". It returns -1 when no line begins with field.
        std::ifstream status ("/proc/self/status");
        std::string line;

        while (std::getline (status, line))
            if (line.rfind (field, 0) == 0)
                return std::stoll (line.substr (std::string (field).size()));

        return -1;
    }

    /** In a fresh process: the peak resident memory of one 16 MiB download above what the
        process held just before it, with the network code already warmed up by a small download.
    */
    int measurePeakOfOneDownload (const juce::String& warmUpAddress, const juce::String& address)
    {
        {
            // The warm-up runs in its own scope, so its updater and image are gone before the
            // baseline is taken. The network code's first use therefore does not count in the
            // peak.
            auto updater = silentUpdater (warmUpAddress);
            juce::MemoryBlock image;
            FirmwareUpdaterTestAccess::downloadFirmware (*updater, image);
        }

        auto updater = silentUpdater (address);
        juce::MemoryBlock image;

        // Resets the peak to the present size.
        std::ofstream ("/proc/self/clear_refs") << "5";
        const auto baseline = statusKiB ("VmRSS:");

        // A failed download prints nothing, which the parent reads as empty output and reports as
        // a failed measurement.
        if (! FirmwareUpdaterTestAccess::downloadFirmware (*updater, image))
            return 1;

        // Prints the high-water mark after the download less the baseline in KiB; 42000 - 25000
        // gives 17000.
        std::cout << (statusKiB ("VmHWM:") - baseline) << std::endl;
        return 0;
    }

    Row benchmarkPeakMemory (int runs, const juce::File& self)
    {
        LocalHttpServer server;
        // Serves 512 bytes for /small, the warm-up, and 16 MiB of one repeated character for every
        // other target.
        server.setHandler ([] (const LocalHttpServer::Request& request)
                           {
                               return LocalHttpServer::Response::ok (std::string (request.target == "/small" ? 512 : sixteenMiB, 'x'));
                           });

        std::vector<double> peaksMiB;

        for (int run = 0; run < runs; ++run)
        {
            // Each run starts this program again with --rss-download, so every peak is measured in
            // a process that no earlier run has grown. The child prints KiB, and this is turned
            // into MiB below.
            const auto kib = outputOf ({ self.getFullPathName(), "--rss-download",
                                         server.addressOf ("/small"), server.addressOf (firmwarePath) });

            if (kib.isEmpty())
                throw std::runtime_error ("the memory measurement failed");

            peaksMiB.push_back (kib.getDoubleValue() / 1024.0);
        }

        const auto peak = median (peaksMiB);
        // Memory has no reference, so the ratio columns show "-" and met compares the median peak
        // with 20 MiB directly.
        return { "peak memory of a 16 MiB download", format ("%.1f MiB", peak), "-", "-", "<= 20 MiB", peak <= 20.0 };
    }

    // User plus system time of the calling thread alone, as seconds times 1000 plus microseconds
    // divided by 1000. For example, 1 s and 250000 µs of user time with no system time gives 1250
    // ms. RUSAGE_THREAD is Linux's.
    double threadProcessorMilliseconds()
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return (double) (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0
             + (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    }

    Row benchmarkStall()
    {
        LocalHttpServer server;
        // A 1 MiB body whose sending stops for 3000 ms after its first 512 KiB, so the download
        // waits partway through the body.
        auto response = LocalHttpServer::Response::ok (std::string (1024 * 1024, 'x'));
        response.pauseAfterBytes = 512 * 1024;
        response.pauseMs = 3000;
        server.respondAlways (response);

        auto updater = silentUpdater (server.addressOf (firmwarePath));
        juce::MemoryBlock image;
        // The download is called on this thread, so work done on other threads, the server's
        // included, is not counted.
        const auto processorBefore = threadProcessorMilliseconds();
        const auto start = Clock::now();

        if (! FirmwareUpdaterTestAccess::downloadFirmware (*updater, image))
            throw std::runtime_error ("the stalled download failed");

        const auto elapsed = millisecondsSince (start);
        const auto processor = threadProcessorMilliseconds() - processorBefore;

        // Met when the thread used under 5 % of the elapsed time, which for a download of at least
        // 3000 ms means under 150 ms of processor time.
        return { "processor time, download with a 3 s stall", format ("%.1f ms", processor),
                 format ("of %.0f ms", elapsed), "-", "no spinning", processor < 0.05 * elapsed };
    }

    void printTable (const std::vector<Row>& rows)
    {
        std::printf ("%-44s %-14s %-30s %-8s %-12s %s\n", "measurement (median)", "ours", "reference", "ratio", "goal", "met");

        for (const auto& row : rows)
            std::printf ("%-44s %-14s %-30s %-8s %-12s %s\n", row.what.c_str(), row.ours.c_str(), row.reference.c_str(),
                         row.ratio.c_str(), row.goal.c_str(), row.met ? "yes" : "NO");
    }
}

//==============================================================================
int main (int argc, char** argv)
{
    // StringArray gives an empty string for an index past its end, so with no arguments each test
    // below fails and the defaults apply.
    const juce::StringArray arguments (argv + 1, argc - 1);

    if (arguments[0] == "--rss-download")
        return measurePeakOfOneDownload (arguments[1], arguments[2]);

    // "--runs N" sets the number of runs, never below 1, so "--runs 0" or "--runs x" gives 1.
    // Without it each benchmark takes 9 runs, an odd count, so each median is one measured value.
    const auto runs = arguments[0] == "--runs" ? juce::jmax (1, arguments[1].getIntValue()) : 9;
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);

    try
    {
        // Every row is computed before printTable is called, so the first exception stops the
        // remaining benchmarks and no table is printed. The stall benchmark runs once whatever the
        // run count.
        printTable ({ benchmarkDownload ("download 16 MiB over loopback", sixteenMiB, runs, 1.25),
                      benchmarkDownload ("download 512 bytes (one request's latency)", 512, runs, 1.25),
                      benchmarkImageCheck (runs),
                      benchmarkCopy (runs),
                      benchmarkPeakMemory (runs, self),
                      benchmarkStall() });
    }
    catch (const std::exception& e)
    {
        std::cerr << "TransferBench: " << e.what() << std::endl;
        return 1;
    }

    return 0;
}
