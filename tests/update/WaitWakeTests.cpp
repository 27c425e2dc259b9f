#include "FirmwareUpdaterTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <ostream>
#include <thread>

/*  What ends a device wait, told apart by structure rather than by the clock: with a poll
    interval of an hour, a wait that ends at all was woken; with a poll of a millisecond and
    nothing that wakes it, a change is seen only because the wait looked again. A watchdog ends
    a wait that nothing woke, so that a fault fails the test instead of holding it for an hour.
*/
namespace
{
    constexpr int anHourMs = 60 * 60 * 1000;
    constexpr int aMomentMs = 1;

    /** Stands in for the system's watcher of device changes: reports a change when told to. */
    class ReportingWatcher final : public DeviceChangeWatcher
    {
    public:
        explicit ReportingWatcher (std::function<void()> changeCallback) : onChange (std::move (changeCallback)) {}

        void reportChange()   { onChange(); }

    private:
        std::function<void()> onChange;
    };

    enum class Watcher
    {
        reporting,      // a stand-in, which reports only what the case tells it to
        none,           // nothing at all is started
        cannotStart,    // this system's, over places that do not exist
        throwsOnStart   // as the system's does when no thread can be made for it (a process limit)
    };

    enum class Event
    {
        changeReportedWhileWaiting,
        changeReportedDuringALook,  // before the wait goes to sleep: the report must not be lost
        changeNotReported,
        stopRequest,                // as stopThread() sends it
        quitAccepted
    };

    struct WakeCase
    {
        const char* name;
        Watcher watcher;
        int pollIntervalMs;
        Event event;
        bool conditionMet;          // what the wait returns
    };

    void PrintTo (const WakeCase& wakeCase, std::ostream* stream)    { *stream << wakeCase.name; }

    const WakeCase wakeCases[] =
    {
        { "ReportedChangeWakesAnHourLongPoll",          Watcher::reporting,   anHourMs,  Event::changeReportedWhileWaiting, true },
        { "ChangeReportedDuringALookIsKept",            Watcher::reporting,   anHourMs,  Event::changeReportedDuringALook,  true },
        { "UnreportedChangeIsSeenAtTheNextPoll",        Watcher::reporting,   aMomentMs, Event::changeNotReported,          true },
        { "WithoutAWatcherThePollSeesTheChange",        Watcher::none,        aMomentMs, Event::changeNotReported,          true },
        { "AWatcherThatCannotStartLeavesThePolls",      Watcher::cannotStart, aMomentMs, Event::changeNotReported,          true },
        { "AWatcherWithoutAThreadLeavesThePolls",       Watcher::throwsOnStart, aMomentMs, Event::changeNotReported,        true },
        { "StopEndsAnHourLongPoll",                     Watcher::reporting,   anHourMs,  Event::stopRequest,                false },
        { "StopEndsAnHourLongPollWithoutAWatcher",      Watcher::none,        anHourMs,  Event::stopRequest,                false },
        { "StopEndsAnHourLongPollWhereNoWatcherStarts", Watcher::cannotStart, anHourMs,  Event::stopRequest,                false },
        { "AcceptedQuitEndsAnHourLongPoll",             Watcher::reporting,   anHourMs,  Event::quitAccepted,               false },
        { "AcceptedQuitEndsAnHourLongPollWithoutAWatcher", Watcher::none,     anHourMs,  Event::quitAccepted,               false },
    };

    UpdaterSettings settingsFor (const WakeCase& wakeCase)
    {
        UpdaterSettings settings;
        settings.pollIntervalMs = wakeCase.pollIntervalMs;
        settings.deviceLocations.sysfsRoot = "/nonexistent/sys";
        settings.deviceLocations.mountTable = "/nonexistent/mountinfo";
        settings.deviceLocations.deviceDirectory = "/nonexistent/dev";
        return settings;
    }

    /** Ends the wait if nothing else does within a minute, and says whether it had to. */
    class Watchdog final
    {
    public:
        explicit Watchdog (FirmwareUpdater& updater)
            : thread ([this, &updater]
                      {
                          std::unique_lock<std::mutex> guard (lock);

                          if (! dismissed.wait_for (guard, std::chrono::minutes (1), [this] { return done; }))
                          {
                              fired = true;
                              updater.signalThreadShouldExit();
                              updater.notify();
                          }
                      })
        {
        }

        ~Watchdog()
        {
            {
                const std::lock_guard<std::mutex> guard (lock);
                done = true;
            }

            dismissed.notify_all();
            thread.join();
        }

        std::atomic<bool> fired { false };

    private:
        std::mutex lock;
        std::condition_variable dismissed;
        bool done = false;
        std::thread thread;
    };
}

class WaitWake : public testing::TestWithParam<WakeCase>
{
};

TEST_P (WaitWake, EndsOnWhatItIsToldOrSeesAtThePoll)
{
    const auto& wakeCase = GetParam();
    FirmwareUpdater updater ([] (auto&, auto) {}, [] (auto, auto&) {}, settingsFor (wakeCase));
    std::atomic<ReportingWatcher*> watcher { nullptr };

    if (wakeCase.watcher == Watcher::none)
        FirmwareUpdaterTestAccess::setChangeWatcherStarter (updater, {});

    if (wakeCase.watcher == Watcher::reporting)
        FirmwareUpdaterTestAccess::setChangeWatcherStarter (updater, [&watcher] (std::function<void()> onChange)
                                                            {
                                                                auto started = std::make_unique<ReportingWatcher> (std::move (onChange));
                                                                watcher = started.get();
                                                                return started;
                                                            });

    if (wakeCase.watcher == Watcher::throwsOnStart)
        FirmwareUpdaterTestAccess::setChangeWatcherStarter (updater, [] (std::function<void()>) -> std::unique_ptr<DeviceChangeWatcher>
                                                            {
                                                                throw std::system_error (EAGAIN, std::generic_category(), "no thread");
                                                            });

    std::atomic<bool> changed { false };
    std::atomic<int> looks { 0 };
    juce::WaitableEvent firstLookDone;

    const auto actOnTheDevice = [&]
    {
        switch (wakeCase.event)
        {
            case Event::changeReportedWhileWaiting:
            case Event::changeReportedDuringALook:  changed = true; watcher.load()->reportChange(); break;
            case Event::changeNotReported:          changed = true; break;
            case Event::stopRequest:                updater.signalThreadShouldExit(); updater.notify(); break;
            case Event::quitAccepted:               ASSERT_TRUE (updater.acceptQuit()); break;
        }
    };

    const auto actsDuringTheLook = wakeCase.event == Event::changeReportedDuringALook
                                || wakeCase.event == Event::changeNotReported;

    // Acts once the wait has looked and (in all likelihood) gone to sleep; whether it is asleep
    // yet decides nothing, since a notification that comes first is kept for the next sleep.
    std::thread device ([&]
                        {
                            firstLookDone.wait (-1);

                            if (! actsDuringTheLook)
                            {
                                juce::Thread::sleep (20);
                                actOnTheDevice();
                            }
                        });

    Watchdog watchdog { updater };

    const auto result = FirmwareUpdaterTestAccess::waitFor (updater,
                                                            [&]
                                                            {
                                                                if (++looks == 1)
                                                                {
                                                                    if (actsDuringTheLook)
                                                                        actOnTheDevice();

                                                                    firstLookDone.signal();
                                                                    return false;
                                                                }

                                                                return changed.load();
                                                            },
                                                            2 * anHourMs);
    device.join();

    EXPECT_FALSE (watchdog.fired) << "nothing woke the wait";
    EXPECT_EQ (result, wakeCase.conditionMet);

    // Woken once (or polled), it looked again, then ended.
    EXPECT_EQ (looks.load(), 2);
}

INSTANTIATE_TEST_SUITE_P (Cases, WaitWake, testing::ValuesIn (wakeCases),
                          [] (const testing::TestParamInfo<WakeCase>& wakeCase) { return std::string (wakeCase.param.name); });
