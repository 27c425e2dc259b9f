#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

struct sd_bus;
struct sd_bus_message;
struct sd_bus_slot;

//==============================================================================
/** How long a call to udisks may take, and how soon a system bus that could not be reached
    is tried again by a list.
*/
struct UdisksTimeLimits
{
    int listMs = 3000;          // also for an unmount
    int mountMs = 20000;        // long enough for polkit to ask its question, where it must
    int reconnectPauseMs = 1000;
};

//==============================================================================
/**
    Asks the udisks daemon, over the system bus, about the volumes that look like the
    boot loader's drive, and has one mounted.

    Every call is bounded by a time limit and ends early when shouldStop says so; when
    the bus or the daemon cannot be reached, the calls find nothing and mount nothing.
    Not thread-safe: one thread uses one client.
*/
class UdisksClient final
{
public:
    using TimeLimits = UdisksTimeLimits;

    explicit UdisksClient (std::function<bool()> shouldStop = {}, TimeLimits limits = {});
    ~UdisksClient();

    /** A file system that udisks knows, labelled like the boot loader's drive. */
    struct Volume
    {
        std::string objectPath;
        std::vector<std::string> mountPoints;
    };

    static constexpr int noLimitOfItsOwn = std::numeric_limits<int>::max();

    /** The file systems labelled exactly as the boot loader labels its drive, that udisks
        takes for a file system and does not count as a system device (so removable media).
        Empty when udisks cannot be reached or does not answer in time: within the list
        limit, and within timeLimitMs where that is shorter. A system bus that could not be
        reached is not tried again until the reconnect pause has passed.

        udisks is asked for its objects again only once it has told of a change (an object
        added or removed, a property changed) or a mount or unmount was asked for since; until
        then the last answer is given again. Where its news cannot be had, it is asked every time.
    */
    std::vector<Volume> listBootVolumes (int timeLimitMs = noLimitOfItsOwn);

    /** Mounts the file system with udisks' own choice of options, and returns where it
        was mounted; when it was already mounted, where it is mounted now. Empty when the
        mount was refused, failed or did not finish in time (the mount limit, or timeLimitMs
        where that is shorter, for everything that it asks).
    */
    std::string mount (const std::string& objectPath, int timeLimitMs = noLimitOfItsOwn);

    /** Unmounts the file system; true when udisks did. Bounded by the list limit alone: a
        stop request does not cut it short, since it tidies up after a run.
    */
    bool unmount (const std::string& objectPath);

private:
    struct Reply;

    bool connect();
    bool connectUnlessJustFailed();
    void disconnect();
    bool call (sd_bus_message* request, int timeoutMs, Reply& reply, bool stoppable = true);
    std::vector<std::string> readMountPoints (const std::string& objectPath, int timeoutMs);
    void followChanges();
    void readWhatTheBusSent();

    std::function<bool()> shouldStop;
    const TimeLimits limits;
    sd_bus* bus = nullptr;
    std::optional<std::chrono::steady_clock::time_point> lastFailedConnection;

    // udisks' news of its objects, on this connection: the last list stands until a change.
    sd_bus_slot* changeMatch = nullptr;
    bool changesFollowed = false, changedSinceList = true;
    std::optional<std::vector<Volume>> lastList;

    UdisksClient (const UdisksClient&) = delete;
    UdisksClient& operator= (const UdisksClient&) = delete;
};
