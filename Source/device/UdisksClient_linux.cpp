#include "device/UdisksClient_linux.h"
#include "device/DevicePlatform.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace
{
    constexpr const char* udisksService = "org.freedesktop.UDisks2";
    constexpr const char* udisksRoot = "/org/freedesktop/UDisks2";
    constexpr const char* blockInterface = "org.freedesktop.UDisks2.Block";
    constexpr const char* filesystemInterface = "org.freedesktop.UDisks2.Filesystem";
    constexpr const char* alreadyMountedError = "org.freedesktop.UDisks2.Error.AlreadyMounted";

    // How long one wait on the bus may last before the stop request is looked at again.
    constexpr uint64_t busWaitSliceUsec = 50 * 1000;
    constexpr std::chrono::microseconds busWaitSlice { busWaitSliceUsec };

    struct MessageOwner
    {
        ~MessageOwner()   { sd_bus_message_unref (message); }
        sd_bus_message* message = nullptr;
    };

    //==============================================================================
    /** What the reply of GetManagedObjects says about one object. */
    struct ObjectFacts
    {
        bool isBlock = false, hasFilesystem = false;
        std::string label, usage;
        bool hintSystem = true;    // a device that does not say otherwise is left alone
        std::vector<std::string> mountPoints;
    };

    /** Reads an "aay" value: udisks gives each mount point as bytes ending with a NUL. */
    bool readByteStrings (sd_bus_message* message, std::vector<std::string>& strings)
    {
        if (sd_bus_message_enter_container (message, 'a', "ay") < 0)
            return false;

        for (;;)
        {
            const void* data = nullptr;
            size_t size = 0;
            const auto result = sd_bus_message_read_array (message, 'y', &data, &size);

            if (result < 0)
                return false;

            if (result == 0)
                break;

            std::string text (static_cast<const char*> (data), size);
            text.resize (std::min (text.size(), text.find ('\0')));
            strings.push_back (std::move (text));
        }

        return sd_bus_message_exit_container (message) >= 0;
    }

    bool readProperty (sd_bus_message* message, const std::string& interface, const std::string& name, ObjectFacts& facts)
    {
        if (interface == blockInterface && (name == "IdLabel" || name == "IdUsage"))
        {
            const char* value = nullptr;

            if (sd_bus_message_read (message, "v", "s", &value) < 0)
                return false;

            (name == "IdLabel" ? facts.label : facts.usage) = value;
            return true;
        }

        if (interface == blockInterface && name == "HintSystem")
        {
            int value = 1;

            if (sd_bus_message_read (message, "v", "b", &value) < 0)
                return false;

            facts.hintSystem = value != 0;
            return true;
        }

        if (interface == filesystemInterface && name == "MountPoints")
        {
            return sd_bus_message_enter_container (message, 'v', "aay") > 0
                && readByteStrings (message, facts.mountPoints)
                && sd_bus_message_exit_container (message) >= 0;
        }

        return sd_bus_message_skip (message, "v") >= 0;
    }

    bool readProperties (sd_bus_message* message, const std::string& interface, ObjectFacts& facts)
    {
        if (sd_bus_message_enter_container (message, 'a', "{sv}") < 0)
            return false;

        int entered = 0;

        while ((entered = sd_bus_message_enter_container (message, 'e', "sv")) > 0)
        {
            const char* name = nullptr;

            if (sd_bus_message_read (message, "s", &name) < 0
                || ! readProperty (message, interface, name, facts)
                || sd_bus_message_exit_container (message) < 0)
                return false;
        }

        return entered == 0 && sd_bus_message_exit_container (message) >= 0;
    }

    bool readInterfaces (sd_bus_message* message, ObjectFacts& facts)
    {
        if (sd_bus_message_enter_container (message, 'a', "{sa{sv}}") < 0)
            return false;

        int entered = 0;

        while ((entered = sd_bus_message_enter_container (message, 'e', "sa{sv}")) > 0)
        {
            const char* name = nullptr;

            if (sd_bus_message_read (message, "s", &name) < 0)
                return false;

            const std::string interface (name);
            facts.isBlock = facts.isBlock || interface == blockInterface;
            facts.hasFilesystem = facts.hasFilesystem || interface == filesystemInterface;

            const auto read = interface == blockInterface || interface == filesystemInterface
                                ? readProperties (message, interface, facts)
                                : sd_bus_message_skip (message, "a{sv}") >= 0;

            if (! read || sd_bus_message_exit_container (message) < 0)
                return false;
        }

        return entered == 0 && sd_bus_message_exit_container (message) >= 0;
    }

    bool looksLikeBootDrive (const ObjectFacts& facts)
    {
        return facts.isBlock
            && facts.hasFilesystem
            && facts.usage == "filesystem"
            && ! facts.hintSystem
            && facts.label == DevicePlatform::bootVolumePrefix;
    }

    /** The reply to GetManagedObjects, "a{oa{sa{sv}}}"; a reply that cannot be read gives nothing. */
    std::optional<std::vector<UdisksClient::Volume>> readBootVolumes (sd_bus_message* reply)
    {
        std::vector<UdisksClient::Volume> volumes;

        if (sd_bus_message_enter_container (reply, 'a', "{oa{sa{sv}}}") < 0)
            return {};

        int entered = 0;

        while ((entered = sd_bus_message_enter_container (reply, 'e', "oa{sa{sv}}")) > 0)
        {
            const char* path = nullptr;
            ObjectFacts facts;

            if (sd_bus_message_read (reply, "o", &path) < 0
                || ! readInterfaces (reply, facts)
                || sd_bus_message_exit_container (reply) < 0)
                return {};

            if (looksLikeBootDrive (facts))
                volumes.push_back ({ path, std::move (facts.mountPoints) });
        }

        if (entered != 0)
            return {};

        return volumes;
    }

    /*  Every signal that udisks sends about its objects: ObjectManager's InterfacesAdded and
        InterfacesRemoved on its root, and PropertiesChanged on each object (a mount point, a
        label). The sender is not named: a signal from anyone else on these paths costs no more
        than one list asked for again.
    */
    constexpr const char* udisksChangesRule = "type='signal',path_namespace='/org/freedesktop/UDisks2'";
}

//==============================================================================
struct UdisksClient::Reply
{
    ~Reply()   { sd_bus_message_unref (message); }

    bool succeeded() const   { return message != nullptr && errorName.empty(); }

    sd_bus_message* message = nullptr;
    std::string errorName;
};

UdisksClient::UdisksClient (std::function<bool()> stopRequested, TimeLimits timeLimits)
    : shouldStop (std::move (stopRequested)),
      limits (timeLimits)
{
}

UdisksClient::~UdisksClient()
{
    disconnect();
}

bool UdisksClient::connect()
{
    if (bus != nullptr)
        return true;

    // Fails at once when there is no system bus; the connection's greeting goes out with the first call.
    if (sd_bus_open_system (&bus) < 0)
    {
        bus = nullptr;
        lastFailedConnection = std::chrono::steady_clock::now();
        return false;
    }

    followChanges();
    return true;
}

/*  The match goes out before any list, and the bus daemon handles one connection's messages in
    order: every change after the daemon has taken the match is told, and the list's answer,
    asked for after it, is no older than that. Its own answer comes before the list's; until it
    has come, and if it is refused, udisks is asked at every list.
*/
void UdisksClient::followChanges()
{
    const auto changed = [] (sd_bus_message*, void* userData, sd_bus_error*) -> int
    {
        static_cast<UdisksClient*> (userData)->changedSinceList = true;
        return 0;
    };

    const auto matchAnswered = [] (sd_bus_message* answer, void* userData, sd_bus_error*) -> int
    {
        static_cast<UdisksClient*> (userData)->changesFollowed = ! sd_bus_message_is_method_error (answer, nullptr);
        return 0;
    };

    if (sd_bus_add_match_async (bus, &changeMatch, udisksChangesRule, changed, matchAnswered, this) < 0)
        changeMatch = nullptr;
}

/** Takes in, without waiting, what the bus has sent since the last call: udisks' news among it. */
void UdisksClient::readWhatTheBusSent()
{
    for (;;)
    {
        const auto processed = sd_bus_process (bus, nullptr);

        if (processed == 0)
            return;

        if (processed < 0)
            return disconnect();
    }
}

/*  A wait lists the drives at every look, five times a second; where there is no system bus at
    all, each try costs a socket and its set-up for nothing. A bus that starts later is still
    found, within the pause. A mount or an unmount always tries.
*/
bool UdisksClient::connectUnlessJustFailed()
{
    if (bus == nullptr && lastFailedConnection.has_value()
        && std::chrono::steady_clock::now() - *lastFailedConnection < std::chrono::milliseconds (limits.reconnectPauseMs))
        return false;

    return connect();
}

// Not flushed: nothing queued is still wanted, and a flush could wait on a bus that reads nothing.
void UdisksClient::disconnect()
{
    changeMatch = sd_bus_slot_unref (changeMatch);
    bus = sd_bus_close_unref (bus);
    changesFollowed = false;
    changedSinceList = true;
    lastList.reset();
}

/*  Sends the call and processes the bus until its reply arrives, the limit passes (sd-bus
    then answers the call itself with a time-out error) or a stop is requested. A synchronous
    call would not let the stop request in: polkit may hold a mount for as long as it asks.
*/
bool UdisksClient::call (sd_bus_message* request, int timeoutMs, Reply& reply, bool stoppable)
{
    const auto takeReply = [] (sd_bus_message* message, void* userData, sd_bus_error*) -> int
    {
        auto& target = *static_cast<Reply*> (userData);
        target.message = sd_bus_message_ref (message);

        if (const auto* error = sd_bus_message_get_error (message))
            target.errorName = error->name != nullptr ? error->name : "unnamed error";

        return 0;
    };

    // No time left is no call: sd-bus would take a limit of 0 for its own default of 25 s.
    if (timeoutMs <= 0)
        return false;

    sd_bus_slot* slot = nullptr;
    const auto timeoutUsec = static_cast<uint64_t> (timeoutMs) * 1000;

    if (sd_bus_call_async (bus, &slot, request, takeReply, &reply, timeoutUsec) < 0)
    {
        disconnect();
        return false;
    }

    // A guard of our own as well, should the bus keep the process busy without ever timing out.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs) + busWaitSlice;
    auto busFailed = false;

    while (reply.message == nullptr && ! busFailed)
    {
        if ((stoppable && shouldStop && shouldStop()) || std::chrono::steady_clock::now() >= deadline)
            break;

        const auto processed = sd_bus_process (bus, nullptr);

        if (processed > 0)
            continue;

        busFailed = processed < 0 || sd_bus_wait (bus, busWaitSliceUsec) < 0;
    }

    // Forgets a call still pending: a late reply is then dropped.
    sd_bus_slot_unref (slot);

    if (busFailed)
        disconnect();

    return reply.message != nullptr;
}

//==============================================================================
/*  A wait lists the drives at every look, and each list costs udisks a description of every
    disk and partition it knows, and the bus daemon its passing on: where udisks tells of its
    changes, nothing that a list gives can differ from the last one until it has.
*/
std::vector<UdisksClient::Volume> UdisksClient::listBootVolumes (int timeLimitMs)
{
    if (bus != nullptr)
        readWhatTheBusSent();

    if (! connectUnlessJustFailed())
        return {};

    if (lastList.has_value() && changesFollowed && ! changedSinceList)
        return *lastList;

    lastList.reset();
    MessageOwner request;

    if (sd_bus_message_new_method_call (bus, &request.message, udisksService, udisksRoot,
                                        "org.freedesktop.DBus.ObjectManager", "GetManagedObjects") < 0)
        return {};

    // A change told while the answer is on its way counts for the next list.
    changedSinceList = false;
    Reply reply;

    if (! call (request.message, std::min (limits.listMs, timeLimitMs), reply) || ! reply.succeeded())
    {
        changedSinceList = true;
        return {};
    }

    lastList = readBootVolumes (reply.message);
    return lastList.value_or (std::vector<Volume>());
}

std::string UdisksClient::mount (const std::string& objectPath, int timeLimitMs)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds (std::min (limits.mountMs, timeLimitMs));
    const auto msLeft = [deadline]
    {
        return (int) std::max<Clock::rep> (0, std::chrono::duration_cast<std::chrono::milliseconds> (deadline - Clock::now()).count());
    };

    if (! connect())
        return {};

    // Whatever comes of it, the next list asks again: a mount that udisks is still making shows there.
    changedSinceList = true;
    MessageOwner request;

    // No options: udisks picks safe ones for whatever file system the drive carries.
    if (sd_bus_message_new_method_call (bus, &request.message, udisksService, objectPath.c_str(),
                                        filesystemInterface, "Mount") < 0
        || sd_bus_message_append (request.message, "a{sv}", 0) < 0
        || sd_bus_message_set_allow_interactive_authorization (request.message, 1) < 0)
        return {};

    Reply reply;

    if (! call (request.message, msLeft(), reply))
        return {};

    if (reply.succeeded())
    {
        const char* mountPoint = nullptr;
        return sd_bus_message_read (reply.message, "s", &mountPoint) > 0 ? std::string (mountPoint) : std::string();
    }

    // Someone else, the desktop most likely, mounted it since we looked: that will do.
    if (reply.errorName == alreadyMountedError)
    {
        const auto mountPoints = readMountPoints (objectPath, std::min (limits.listMs, msLeft()));
        return mountPoints.empty() ? std::string() : mountPoints.front();
    }

    return {};
}

bool UdisksClient::unmount (const std::string& objectPath)
{
    if (! connect())
        return false;

    changedSinceList = true;
    MessageOwner request;

    if (sd_bus_message_new_method_call (bus, &request.message, udisksService, objectPath.c_str(),
                                        filesystemInterface, "Unmount") < 0
        || sd_bus_message_append (request.message, "a{sv}", 0) < 0)
        return false;

    Reply reply;
    return call (request.message, limits.listMs, reply, false) && reply.succeeded();
}

std::vector<std::string> UdisksClient::readMountPoints (const std::string& objectPath, int timeoutMs)
{
    MessageOwner request;

    if (sd_bus_message_new_method_call (bus, &request.message, udisksService, objectPath.c_str(),
                                        "org.freedesktop.DBus.Properties", "Get") < 0
        || sd_bus_message_append (request.message, "ss", filesystemInterface, "MountPoints") < 0)
        return {};

    Reply reply;
    std::vector<std::string> mountPoints;

    if (! call (request.message, timeoutMs, reply) || ! reply.succeeded())
        return {};

    if (sd_bus_message_enter_container (reply.message, 'v', "aay") <= 0
        || ! readByteStrings (reply.message, mountPoints))
        return {};

    return mountPoints;
}
