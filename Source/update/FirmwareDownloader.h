#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>

//==============================================================================
/**
    Fetches the firmware image over HTTPS into memory: one GET of the address, its redirects
    followed one hop at a time under RedirectPolicy, and a body of at most 16 MiB.

    The request in progress can be cancelled from any thread without waiting for the network
    library; once cancelled, no further request is made.
*/
class FirmwareDownloader final
{
public:
    explicit FirmwareDownloader (juce::String firmwareAddress);
    ~FirmwareDownloader();

    /** Downloads the whole body into image. onFraction is told the share received when the server
        announced the length; shouldStop is asked between pieces. False for anything but a whole
        body with status 200, and when stopped or cancelled.
    */
    bool fetch (juce::MemoryBlock& image, const std::function<void (double)>& onFraction,
                const std::function<bool()>& shouldStop);

    /** Cancels the request in progress, if any, and refuses every later one. Never waits. */
    void cancel();

    /** After cancel(): waits up to waitMs for the network library to let go of the cancelled
        request. False when it still holds it (a name lookup that does not give up).
    */
    bool waitForCancellation (int waitMs);

private:
    juce::WebInputStream* startRequest (const juce::String& address);
    void endRequest();
    juce::WebInputStream* openFollowingRedirects (int& statusCode);

    const juce::String address;

    // The request in progress, kept here so that a cancel can end a read or a connection that
    // waits on a silent server. Only the fetching thread replaces it. The canceller holds a
    // reference of its own: it may outlive the request and this object.
    std::mutex lock;
    std::shared_ptr<juce::WebInputStream> activeRequest;
    bool cancelled = false, activeRequestCancelled = false;
    std::shared_ptr<juce::WaitableEvent> cancellationDone;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirmwareDownloader)
};
