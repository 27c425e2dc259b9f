#include "FirmwareDownloader.h"
#include "update/FirmwareImageChecker.h"
#include "update/RedirectPolicy.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace
{
    constexpr int connectionTimeoutMs = 15000;
    constexpr int maximumRedirects = 5;
    constexpr size_t downloadPieceSize = 8192;
    constexpr size_t maximumImageSize = FirmwareImageChecker::largestImageSize;

    bool isRedirect (int statusCode)
    {
        return statusCode == 301 || statusCode == 302 || statusCode == 303
            || statusCode == 307 || statusCode == 308;
    }

    // A download reads at most one piece past the size limit.
    constexpr size_t largestImageStorage = maximumImageSize + downloadPieceSize;

    // The announced length and the piece that finds the body's end, or a start that doubles.
    size_t initialImageStorage (juce::int64 announcedLength)
    {
        if (announcedLength <= 0)
            return 64 * 1024;

        return (size_t) std::min ((juce::int64) maximumImageSize, announcedLength) + downloadPieceSize;
    }

    /*  The image grows in few steps, never once per piece: an allocator that moves the block when
        it grows (the sanitizers' always do) would otherwise copy the whole image again for every
        8 KiB that arrive, up to 2000 times for a 16 MiB image.
    */
    void makeRoomForPiece (juce::MemoryBlock& storage, size_t used)
    {
        if (storage.getSize() - used >= downloadPieceSize)
            return;

        storage.setSize (std::min (std::max (used + downloadPieceSize, 2 * storage.getSize()), largestImageStorage));
    }
}

//==============================================================================
FirmwareDownloader::FirmwareDownloader (juce::String firmwareAddress)
    : address (std::move (firmwareAddress))
{
}

FirmwareDownloader::~FirmwareDownloader()
{
    cancel();
}

//==============================================================================
juce::WebInputStream* FirmwareDownloader::startRequest (const juce::String& requestAddress)
{
    // Requested exactly as given: the framework's parser would rebuild the query ('+' as
    // "%20", "a=" as "a"), and a signed address must reach its server byte for byte.
    auto stream = std::make_shared<juce::WebInputStream> (juce::URL::createWithoutParsing (requestAddress), false);
    stream->withExtraHeaders ("Cache-Control: no-cache\r\n")
           .withConnectionTimeout (connectionTimeoutMs)
           .withNumRedirectsToFollow (0);

    const std::lock_guard<std::mutex> guard (lock);

    if (cancelled)
        return nullptr;

    activeRequest = std::move (stream);
    activeRequestCancelled = false;
    return activeRequest.get();
}

void FirmwareDownloader::endRequest()
{
    std::shared_ptr<juce::WebInputStream> ended;

    {
        const std::lock_guard<std::mutex> guard (lock);
        ended = std::move (activeRequest);
    }

    // Released outside the lock: when this is the last reference, the stream's destructor
    // waits for the network library.
    ended.reset();
}

/*  Cancelling a request waits for the network library to let go of it, and while a name lookup
    runs, that is until the lookup gives up (as long as resolv.conf's timeouts allow when the name
    server does not answer). So the cancel runs on a thread of its own, holding the stream; the
    caller, the message thread among others, never waits. The fetching thread's read or connect
    returns once the cancel has gone through.
*/
void FirmwareDownloader::cancel()
{
    std::shared_ptr<juce::WebInputStream> stream;
    auto done = std::make_shared<juce::WaitableEvent> (true);

    {
        const std::lock_guard<std::mutex> guard (lock);
        cancelled = true;

        if (activeRequest == nullptr || activeRequestCancelled)
            return;

        activeRequestCancelled = true;
        stream = activeRequest;
        cancellationDone = done;
    }

    auto cancelRequest = [stream, done]() mutable
    {
        stream->cancel();
        stream.reset();
        done->signal();
    };

    // A std::thread rather than the framework's Thread::launch(), whose thread deletes itself
    // when the function ends and may do so while startThread() on this side still releases the
    // lock inside that same object.
    try
    {
        std::thread (cancelRequest).detach();
    }
    catch (const std::system_error&)
    {
        cancelRequest();
    }
}

bool FirmwareDownloader::waitForCancellation (int waitMs)
{
    std::shared_ptr<juce::WaitableEvent> cancellation;

    {
        const std::lock_guard<std::mutex> guard (lock);
        cancellation = cancellationDone;
    }

    return cancellation == nullptr || cancellation->wait ((double) juce::jmax (0, waitMs));
}

//==============================================================================
/*  Requests the firmware address and follows its redirects one hop at a time, at most five
    of them. The framework would follow them unseen and to any scheme, so each hop is
    requested with redirects off and its Location is judged by RedirectPolicy before it is
    requested. Returns the connected stream of the last response (held in activeRequest),
    or nothing; statusCode is that response's.
*/
juce::WebInputStream* FirmwareDownloader::openFollowingRedirects (int& statusCode)
{
    statusCode = 0;

    if (! RedirectPolicy::isAllowedFirstAddress (address))
        return nullptr;

    auto next = address;

    for (int redirects = 0;; ++redirects)
    {
        statusCode = 0;
        auto* stream = startRequest (next);

        if (stream == nullptr || ! stream->connect (nullptr))
            return nullptr;

        statusCode = stream->getStatusCode();
        const auto location = stream->getResponseHeaders()["Location"];

        if (! isRedirect (statusCode) || location.isEmpty())
            return stream;

        endRequest();

        if (redirects == maximumRedirects)
            return nullptr;

        next = RedirectPolicy::resolveLocation (next, location);

        if (! RedirectPolicy::isAllowedRedirect (address, next))
            return nullptr;
    }
}

bool FirmwareDownloader::fetch (juce::MemoryBlock& image, const std::function<void (double)>& onFraction,
                              const std::function<bool()>& shouldStop)
{
    const juce::ErasedScopeGuard endOfRequest { [this] { endRequest(); } };

    int statusCode = 0;
    auto* stream = openFollowingRedirects (statusCode);

    if (stream == nullptr || statusCode != 200)
        return false;

    const auto announcedLength = stream->getTotalLength();
    const auto lengthAnnounced = announcedLength > 0;

    // The pieces are read straight into the image's storage, which is cut to what arrived.
    size_t received = 0;
    image.setSize (initialImageStorage (announcedLength));
    const juce::ErasedScopeGuard keepWhatArrived { [&] { image.setSize (received); } };

    while (! stream->isExhausted())
    {
        if (shouldStop())
            return false;

        makeRoomForPiece (image, received);

        // The size_t form keeps reading until the piece is full or the body ends.
        const auto bytesRead = stream->read (static_cast<char*> (image.getData()) + received, downloadPieceSize);

        if (bytesRead < 0)
            return false;

        if (bytesRead == 0)
            break;

        received += (size_t) bytesRead;

        if (received > maximumImageSize)
            return false;

        if (lengthAnnounced)
            onFraction ((double) received / (double) announcedLength);
    }

    // The framework's read() gives no negative count: a connection that breaks mid-body,
    // or a chunked body that stops short, shows only as the stream's error flag.
    if (stream->isError())
        return false;

    return ! lengthAnnounced || (juce::int64) received == announcedLength;
}
