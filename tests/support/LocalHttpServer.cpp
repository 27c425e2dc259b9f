/*
 * Serves scripted HTTP/1.1 responses, plain or over TLS, to tests on a loopback port. start()
 * binds an ephemeral port and launches an accept thread, which gives each accepted socket its own
 * thread running serve(). serve() reads the request head, records it, chooses the handler or the
 * fixed response under the mutex, sends it through sendResponse and then drains the connection.
 * One byte written to the stop pipe wakes every poll on it, so the accept loop, drains and pauses
 * end; the destructor then shuts down open sockets and joins all threads before closing
 * descriptors. The mutex guards the handler, fixed response, recorded requests, open sockets and
 * thread list.
 */
#include "LocalHttpServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{
    // serve stops reading the head once it reaches this size even without a blank line, and parses
    // whatever arrived.
    constexpr std::size_t maximumRequestSize = 64 * 1024;
    constexpr std::size_t chunkSize = 64 * 1024;
    // Each drain wait in finish gives the client up to 5 s; every burst of data it sends restarts
    // the wait.
    constexpr int drainTimeoutMs = 5000;

    std::string toLower (std::string text)
    {
        // Characters go through unsigned char because std::tolower is undefined for negative
        // values.
        std::transform (text.begin(), text.end(), text.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
        return text;
    }

    std::string trim (const std::string& text)
    {
        const auto first = text.find_first_not_of (" \t");

        if (first == std::string::npos)
            return {};

        // Example: "  a b \t" gives first 2 and last 4, so the length is 3 and the result is "a
        // b".
        return text.substr (first, text.find_last_not_of (" \t") - first + 1);
    }

    const char* reasonPhrase (int status)
    {
        switch (status)
        {
            case 200: return "OK";
            case 203: return "Non-Authoritative Information";
            case 204: return "No Content";
            case 206: return "Partial Content";
            case 301: return "Moved Permanently";
            case 302: return "Found";
            case 303: return "See Other";
            case 307: return "Temporary Redirect";
            case 308: return "Permanent Redirect";
            case 404: return "Not Found";
            case 500: return "Internal Server Error";
            // Unknown statuses still get a phrase, so the status line always has three parts.
            default:  return "Status";
        }
    }

    // Splits on CRLF up to the blank line; the request line yields the method and target, its
    // version is ignored, and header lines without a colon are skipped.
    std::optional<LocalHttpServer::Request> parseRequest (const std::string& head)
    {
        LocalHttpServer::Request request;
        std::size_t lineStart = 0;
        bool firstLine = true;

        while (lineStart < head.size())
        {
            // A last line without CRLF, from a head cut short by end of stream or the size cap, is
            // still taken whole.
            auto lineEnd = head.find ("\r\n", lineStart);

            if (lineEnd == std::string::npos)
                lineEnd = head.size();

            const auto line = head.substr (lineStart, lineEnd - lineStart);
            lineStart = lineEnd + 2;

            if (line.empty())
                break;

            if (firstLine)
            {
                const auto firstSpace = line.find (' ');
                // If there is no first space, firstSpace + 1 wraps to 0, but the check below
                // refuses the line anyway.
                const auto secondSpace = line.find (' ', firstSpace + 1);

                if (firstSpace == std::string::npos || secondSpace == std::string::npos)
                    return std::nullopt;

                request.method = line.substr (0, firstSpace);
                // Example: "GET /a?x=1 HTTP/1.1" has spaces at 3 and 10, so the target is substr
                // (4, 6), "/a?x=1".
                request.target = line.substr (firstSpace + 1, secondSpace - firstSpace - 1);
                firstLine = false;
                continue;
            }

            const auto colon = line.find (':');

            // Duplicates are kept in arrival order, and values are trimmed, so "Range:  bytes=0-"
            // gives "bytes=0-".
            if (colon != std::string::npos)
                request.headers.push_back ({ trim (line.substr (0, colon)), trim (line.substr (colon + 1)) });
        }

        // An empty head, from a client that closed without sending, yields no request, so serve
        // sends no response.
        if (firstLine)
            return std::nullopt;

        return request;
    }
}

//==============================================================================
struct LocalHttpServer::TlsContext
{
    explicit TlsContext (const TlsIdentity& identity)
        : context (SSL_CTX_new (TLS_server_method()))
    {
        // The context is freed before throwing because a destructor never runs for an object whose
        // constructor throws.
        if (context == nullptr
            || SSL_CTX_use_certificate_chain_file (context, identity.certificateChainFile.c_str()) != 1
            || SSL_CTX_use_PrivateKey_file (context, identity.privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        {
            SSL_CTX_free (context);
            throw std::runtime_error ("LocalHttpServer: cannot load the certificate " + identity.certificateChainFile);
        }
    }

    ~TlsContext()
    {
        SSL_CTX_free (context);
    }

    SSL_CTX* const context;
};

//==============================================================================
/** One accepted socket, plain or wrapped in TLS. */
class LocalHttpServer::Connection
{
public:
    // The socket is not owned here; serve closes it. With TLS, the handshake runs here and blocks.
    Connection (int socketToUse, TlsContext* tlsContext)
        : socket (socketToUse)
    {
        if (tlsContext == nullptr)
            return;

        tls = SSL_new (tlsContext->context);

        // After a failed handshake serve reads nothing, records nothing and just closes the
        // socket.
        if (tls == nullptr || SSL_set_fd (tls, socket) != 1 || SSL_accept (tls) != 1)
            handshakeFailed = true;

        // Empties this thread's OpenSSL error queue so a failed handshake leaves nothing stale for
        // later calls.
        ERR_clear_error();
    }

    ~Connection()
    {
        if (tls != nullptr)
            SSL_free (tls);
    }

    bool isUsable() const  { return ! handshakeFailed; }

    /** Up to size bytes; 0 at the end of the stream or on an error. */
    std::size_t receive (char* buffer, std::size_t size)
    {
        if (tls != nullptr)
        {
            const auto result = SSL_read (tls, buffer, (int) size);
            ERR_clear_error();
            // Errors and clean closes both become 0, so serve stops reading in either case.
            return result > 0 ? (std::size_t) result : 0;
        }

        const auto result = recv (socket, buffer, size, 0);
        return result > 0 ? (std::size_t) result : 0;
    }

    bool sendAll (const char* data, std::size_t size)
    {
        while (size > 0)
        {
            // SSL_write takes an int, so each call is capped at 1 GiB and the loop sends the rest;
            // MSG_NOSIGNAL keeps a plain send from raising SIGPIPE.
            const auto sent = tls != nullptr ? (long) SSL_write (tls, data, (int) std::min (size, (std::size_t) 1 << 30))
                                             : (long) send (socket, data, size, MSG_NOSIGNAL);

            // A zero or failed write abandons the rest; callers then stop sending.
            if (sent <= 0)
            {
                ERR_clear_error();
                return false;
            }

            data += sent;
            size -= (std::size_t) sent;
        }

        return true;
    }

    bool sendAll (const std::string& text)  { return sendAll (text.data(), text.size()); }

    /** Tells the client that nothing more comes, then waits (a while) for it to hang up, so
        that closing cannot reset the connection before the client has read everything.
    */
    void finish (const LocalHttpServer& server)
    {
        // Sends the TLS close_notify before the TCP half-close.
        if (tls != nullptr)
            SSL_shutdown (tls);

        // Only the write side closes: the client sees end of stream, while this side can still
        // read until it hangs up.
        shutdown (socket, SHUT_WR);

        char buffer[4096];

        for (;;)
        {
            // Ends after 5 s of silence, when the stop pipe is readable, or on a poll error.
            if (! server.waitForReadable (socket, drainTimeoutMs))
                break;

            // Whatever the client sends is discarded; recv returns 0 once the client has closed.
            if (recv (socket, buffer, sizeof (buffer), 0) <= 0)
                break;
        }

        ERR_clear_error();
    }

private:
    const int socket;
    SSL* tls = nullptr;
    bool handshakeFailed = false;
};

//==============================================================================
LocalHttpServer::Response LocalHttpServer::Response::ok (std::string body)
{
    Response response;
    response.body = std::move (body);
    return response;
}

LocalHttpServer::Response LocalHttpServer::Response::withStatus (int status, std::string body)
{
    Response response;
    response.status = status;
    response.body = std::move (body);
    return response;
}

LocalHttpServer::Response LocalHttpServer::Response::redirect (const std::string& location, int status)
{
    // No body is set, so with the default framing it is sent with Content-Length: 0.
    Response response;
    response.status = status;
    response.headers.push_back ({ "Location", location });
    return response;
}

std::optional<std::string> LocalHttpServer::Request::header (const std::string& name) const
{
    // Example: "content-length" matches a header sent as "Content-Length"; the first match wins.
    const auto wanted = toLower (name);

    for (const auto& h : headers)
        if (toLower (h.name) == wanted)
            return h.value;

    return std::nullopt;
}

//==============================================================================
LocalHttpServer::LocalHttpServer()
{
    // start() throws if the port cannot be set up, so no server object exists afterwards.
    start();
}

LocalHttpServer::LocalHttpServer (const TlsIdentity& identity)
    : tls (std::make_unique<TlsContext> (identity))
{
    start();
}

LocalHttpServer::~LocalHttpServer()
{
    // Set before the wake-up, so the accept loop sees it as soon as its poll returns.
    stopping = true;

    if (stopPipe[1] >= 0)
    {
        const char wake = 1;
        // The byte is never read, so the pipe stays readable and every later poll on it returns at
        // once.
        [[maybe_unused]] const auto written = write (stopPipe[1], &wake, 1);
    }

    // The accept thread is joined first, so no connection thread can be added after the list is
    // taken.
    if (acceptThread.joinable())
        acceptThread.join();

    std::vector<std::thread> threads;

    {
        const std::lock_guard<std::mutex> guard (lock);

        // Shutdown unblocks threads waiting in a handshake, read or send; closing each socket
        // stays the job of its own serve.
        for (auto socket : openSockets)
            shutdown (socket, SHUT_RDWR);

        // The threads are taken under the lock but joined outside it, because each serve locks it
        // before returning.
        threads.swap (connectionThreads);
    }

    for (auto& thread : threads)
        thread.join();

    // Descriptors close only after every thread that polls them has ended.
    for (auto descriptor : { listeningSocket, stopPipe[0], stopPipe[1] })
        if (descriptor >= 0)
            close (descriptor);
}

void LocalHttpServer::start()
{
    // The process ignores SIGPIPE from now on, even after the server is gone.
    std::signal (SIGPIPE, SIG_IGN);

    listeningSocket = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname reads the chosen one back.
    address.sin_port = 0;
    socklen_t addressLength = sizeof (address);

    if (listeningSocket < 0
        || bind (listeningSocket, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0
        || listen (listeningSocket, 64) != 0
        || getsockname (listeningSocket, reinterpret_cast<sockaddr*> (&address), &addressLength) != 0
        || pipe2 (stopPipe, O_CLOEXEC) != 0)
    {
        throw std::runtime_error ("LocalHttpServer: cannot listen on 127.0.0.1");
    }

    port = ntohs (address.sin_port);
    // Started last, once the port and the stop pipe are valid, because the thread uses both.
    acceptThread = std::thread ([this] { acceptConnections(); });
}

//==============================================================================
std::string LocalHttpServer::getOrigin() const
{
    return std::string (tls != nullptr ? "https" : "http") + "://127.0.0.1:" + std::to_string (port);
}

std::string LocalHttpServer::addressOf (const std::string& path) const
{
    return getOrigin() + path;
}

void LocalHttpServer::setHandler (Handler newHandler)
{
    const std::lock_guard<std::mutex> guard (lock);
    handler = std::move (newHandler);
    fixedResponse.reset();
}

void LocalHttpServer::respondAlways (Response response)
{
    const std::lock_guard<std::mutex> guard (lock);
    handler = nullptr;
    // Connections share this const object instead of copying the body, and a later replacement
    // leaves a response in flight untouched.
    fixedResponse = std::make_shared<const Response> (std::move (response));
}

std::vector<LocalHttpServer::Request> LocalHttpServer::getRequests() const
{
    const std::lock_guard<std::mutex> guard (lock);
    // Returns a copy taken under the lock, so callers never see a list being appended to.
    return requests;
}

void LocalHttpServer::clearRequests()
{
    const std::lock_guard<std::mutex> guard (lock);
    requests.clear();
}

//==============================================================================
bool LocalHttpServer::waitForReadable (int socket, int timeoutMs) const
{
    pollfd fds[] = { { socket, POLLIN, 0 }, { stopPipe[0], POLLIN, 0 } };

    if (poll (fds, 2, timeoutMs) <= 0)
        return false;

    // Is true only when the stop pipe is quiet and the socket reports an event (data, hangup or
    // error); a timeout, a poll failure or a stop gives false.
    return (fds[1].revents & POLLIN) == 0 && fds[0].revents != 0;
}

bool LocalHttpServer::pauseUnlessStopped (int milliseconds) const
{
    pollfd stop { stopPipe[0], POLLIN, 0 };
    // Is true only when the full wait passes without a stop; a stop or a poll error gives false.
    return poll (&stop, 1, milliseconds) == 0;
}

void LocalHttpServer::acceptConnections()
{
    while (! stopping)
    {
        if (! waitForReadable (listeningSocket, -1))
            continue;

        // A failed accept is simply retried on the next pass.
        const auto socket = accept4 (listeningSocket, nullptr, nullptr, SOCK_CLOEXEC);

        if (socket < 0)
            continue;

        const std::lock_guard<std::mutex> guard (lock);

        // Checked again under the lock the destructor takes, so no thread is added after its swap.
        if (stopping)
        {
            close (socket);
            break;
        }

        openSockets.push_back (socket);
        connectionThreads.emplace_back ([this, socket] { serve (socket); });
    }
}

void LocalHttpServer::serve (int socket)
{
    {
        // The connection is scoped so its SSL object is freed before the socket is closed.
        Connection connection (socket, tls.get());

        if (connection.isUsable())
        {
            std::string head;
            char buffer[4096];

            // Reads up to the blank line that ends the head; a request body is never read.
            while (head.find ("\r\n\r\n") == std::string::npos && head.size() < maximumRequestSize)
            {
                const auto received = connection.receive (buffer, sizeof (buffer));

                if (received == 0)
                    break;

                head.append (buffer, received);
            }

            if (auto request = parseRequest (head))
            {
                Handler currentHandler;
                std::shared_ptr<const Response> response;

                {
                    const std::lock_guard<std::mutex> guard (lock);
                    // The request is recorded before the handler runs, even if the response later
                    // fails to send.
                    requests.push_back (*request);
                    currentHandler = handler;
                    response = fixedResponse;
                }

                // The handler runs outside the lock, so it may block or call getRequests without
                // deadlock.
                if (currentHandler != nullptr)
                    response = std::make_shared<const Response> (currentHandler (*request));
                else if (response == nullptr)
                    response = std::make_shared<const Response> (Response::withStatus (404));

                sendResponse (connection, *response);
                connection.finish (*this);
            }
        }
    }

    const std::lock_guard<std::mutex> guard (lock);
    // Removed from openSockets before closing, under the lock, so the destructor never shuts down
    // a descriptor number already closed.
    openSockets.erase (std::remove (openSockets.begin(), openSockets.end(), socket), openSockets.end());
    close (socket);
}

void LocalHttpServer::sendResponse (Connection& connection, const Response& response) const
{
    // Example: status 302 gives "HTTP/1.1 302 Found".
    std::string head = "HTTP/1.1 " + std::to_string (response.status) + " " + reasonPhrase (response.status) + "\r\n";

    switch (response.framing)
    {
        case Framing::contentLength:
            // Example: a 100-byte body announced as 200 leaves the client waiting for 100 bytes
            // that never come.
            head += "Content-Length: " + std::to_string (response.announcedLength.value_or (response.body.size())) + "\r\n";
            break;

        case Framing::chunked:
            head += "Transfer-Encoding: chunked\r\n";

            if (response.announcedLength)
                head += "Content-Length: " + std::to_string (*response.announcedLength) + "\r\n";

            break;

        // No length header is sent; the shutdown in finish marks the end.
        case Framing::closeDelimited:
            break;
    }

    head += "Connection: close\r\n";

    // Custom headers follow the framing headers without deduplication, so a Content-Length here is
    // sent twice.
    for (const auto& h : response.headers)
        head += h.name + ": " + h.value + "\r\n";

    head += "\r\n";

    // If the head cannot be sent, no body follows.
    if (! connection.sendAll (head))
        return;

    std::size_t bodyBytesSent = 0;

    // Sends body bytes, stopping for the pause when its point is passed.
    auto sendBodyBytes = [&] (const char* data, std::size_t size)
    {
        // Pauses in the call whose byte range contains pauseAfterBytes: with 100 and one 64 KiB
        // chunk, it sends 100 bytes, waits, then sends the rest. Once passed, bodyBytesSent
        // exceeds it, so it pauses only once.
        if (response.pauseMs > 0 && bodyBytesSent <= response.pauseAfterBytes
            && response.pauseAfterBytes < bodyBytesSent + size)
        {
            const auto beforePause = response.pauseAfterBytes - bodyBytesSent;

            // A stop during the pause abandons the rest of the body.
            if (! connection.sendAll (data, beforePause) || ! pauseUnlessStopped (response.pauseMs))
                return false;

            bodyBytesSent += beforePause;
            data += beforePause;
            size -= beforePause;
        }

        bodyBytesSent += size;
        return connection.sendAll (data, size);
    };

    if (response.framing != Framing::chunked)
    {
        sendBodyBytes (response.body.data(), response.body.size());
        return;
    }

    for (std::size_t offset = 0; offset < response.body.size(); offset += chunkSize)
    {
        const auto size = std::min (chunkSize, response.body.size() - offset);
        char sizeLine[32];
        // The chunk size goes out in hex: 65536 bytes gives "10000\r\n".
        std::snprintf (sizeLine, sizeof (sizeLine), "%zx\r\n", size);

        if (! connection.sendAll (sizeLine) || ! sendBodyBytes (response.body.data() + offset, size)
            || ! connection.sendAll ("\r\n"))
            return;
    }

    // Without the empty last chunk the body is left unterminated when the connection closes; an
    // empty body sends only this chunk.
    if (response.endChunkedBody)
        connection.sendAll ("0\r\n\r\n");
}
