#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

//==============================================================================
/**
    A small HTTP/1.1 server for tests, listening on 127.0.0.1 at a port that the system
    picks, served by its own threads (one per connection).

    Each connection carries one request and gets one response, and is then closed
    ("Connection: close"). What is answered is scripted per request by a handler, or by
    one fixed response; every request is recorded (method, target, headers) in the
    order in which it arrived.

    With a TlsIdentity the server speaks HTTPS with that certificate; a client that
    refuses the certificate never gets as far as a request, so nothing is recorded.

    Usage:

        LocalHttpServer server;
        server.setHandler ([&] (const LocalHttpServer::Request& request)
        {
            if (request.target == "/old")
                return LocalHttpServer::Response::redirect ("/new");

            return LocalHttpServer::Response::ok ("body");
        });

        settings.firmwareAddress = server.addressOf ("/old");

    The process ignores SIGPIPE once a server exists, so that a client that hangs up
    early cannot end the test program.
*/
class LocalHttpServer final
{
public:
    //==============================================================================
    struct Header
    {
        std::string name, value;
    };

    struct Request
    {
        std::string method;             // "GET"
        std::string target;             // the request target as sent, e.g. "/files/image.bin?x=1"
        std::vector<Header> headers;    // in the order sent

        /** The value of the first header of that name (compared without case), if any. */
        std::optional<std::string> header (const std::string& name) const;
    };

    /** How the end of the body is told to the client. */
    enum class Framing
    {
        contentLength,  // a Content-Length header (the body's size unless announcedLength says otherwise)
        closeDelimited, // no length at all: the body ends when the connection closes
        chunked         // Transfer-Encoding: chunked, in chunks of up to 64 KiB
    };

    struct Response
    {
        int status = 200;
        std::vector<Header> headers;    // sent after the framing headers, e.g. { "Location", "/next" }
        std::string body;
        Framing framing = Framing::contentLength;

        /** Sent as Content-Length instead of the body's size (contentLength framing only):
            a larger value makes a body that is cut short, a smaller one a body that is
            longer than announced. With chunked framing, also sends this Content-Length.
        */
        std::optional<std::uint64_t> announcedLength;

        /** Chunked framing: false leaves out the last, empty chunk, so the body stops short. */
        bool endChunkedBody = true;

        /** A server that stalls: after this many body bytes, wait pauseMs before sending the rest. */
        std::size_t pauseAfterBytes = 0;
        int pauseMs = 0;

        static Response ok (std::string body);
        static Response withStatus (int status, std::string body = {});
        static Response redirect (const std::string& location, int status = 302);
    };

    using Handler = std::function<Response (const Request&)>;

    /** A certificate chain and its private key, both PEM files. */
    struct TlsIdentity
    {
        std::string certificateChainFile, privateKeyFile;
    };

    //==============================================================================
    /** A plain HTTP server; answers 404 until told otherwise. */
    LocalHttpServer();

    /** An HTTPS server with this certificate. */
    explicit LocalHttpServer (const TlsIdentity& identity);

    /** Closes the listening socket and every open connection, and joins the threads. */
    ~LocalHttpServer();

    //==============================================================================
    int getPort() const  { return port; }

    /** "http://127.0.0.1:<port>", or https. */
    std::string getOrigin() const;

    /** The origin followed by the path, which starts with '/'. */
    std::string addressOf (const std::string& path) const;

    /** Called on a connection's thread for each request; replaces any fixed response. */
    void setHandler (Handler handler);

    /** The same response to every request, served without copying its body. */
    void respondAlways (Response response);

    /** The requests received so far, oldest first. */
    std::vector<Request> getRequests() const;

    /** Forgets the requests received so far. */
    void clearRequests();

    LocalHttpServer (const LocalHttpServer&) = delete;
    LocalHttpServer& operator= (const LocalHttpServer&) = delete;

private:
    //==============================================================================
    class Connection;
    struct TlsContext;

    void start();
    void acceptConnections();
    void serve (int socket);
    bool waitForReadable (int socket, int timeoutMs) const;
    bool pauseUnlessStopped (int milliseconds) const;
    void sendResponse (Connection& connection, const Response& response) const;

    std::unique_ptr<TlsContext> tls;
    int listeningSocket = -1;
    int stopPipe[2] { -1, -1 };
    int port = 0;

    mutable std::mutex lock;
    Handler handler;
    std::shared_ptr<const Response> fixedResponse;
    std::vector<Request> requests;
    std::vector<int> openSockets;
    std::vector<std::thread> connectionThreads;

    std::atomic<bool> stopping { false };
    std::thread acceptThread;
};
