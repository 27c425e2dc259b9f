#!/usr/bin/python3
"""The maker's web server as the sandbox plays it: HTTPS on 127.0.0.1:443, one firmware file.

Every request is recorded as one JSON line (method, path, headers, what was answered), and so is
every TLS handshake that fails, so that a test can tell "no request made" from "request refused".

Modes: "image" serves the image with status 200 and its length; "404" answers Not Found; "html"
answers 200 with a web page, as a misconfigured server would. Any other path gets 404.
"""

import argparse
import http.server
import json
import socketserver
import ssl
import threading
import time

FIRMWARE_PATH = "/products/46/files/VelmirTW38.uf2.bin"

HTML_PAGE = b"""<!DOCTYPE html>
<html><head><title>VELMIR - Page not available</title></head>
<body><h1>This page is being updated</h1><p>Please come back later.</p></body></html>
"""


class FirmwareServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, settings):
        self.settings = settings
        self.log_lock = threading.Lock()
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(settings.cert, settings.key)
        super().__init__(address, FirmwareRequestHandler)

    def record(self, **entry):
        entry = {"time": round(time.time(), 4), **entry}
        with self.log_lock, open(self.settings.log, "a") as log:
            log.write(json.dumps(entry) + "\n")

    def finish_request(self, request, client_address):
        # The handshake runs here, on the request's own thread, so that a failed one is recorded.
        try:
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as error:
            self.record(event="tls-failed", error=str(error))
            return
        try:
            super().finish_request(tls, client_address)
        finally:
            tls.close()


class FirmwareRequestHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velmir-test-server"

    def log_message(self, *_):
        pass

    def answer(self, status, content_type, body):
        settings = self.server.settings
        self.server.record(event="request", method=self.command, path=self.path,
                           headers={k.lower(): v for k, v in self.headers.items()}, status=status, bytes=len(body))
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        piece = 16384
        for offset in range(0, len(body), piece):
            self.wfile.write(body[offset:offset + piece])
            if settings.rate > 0:
                time.sleep(piece / settings.rate)

    def do_GET(self):
        mode = self.server.settings.mode
        if self.path != FIRMWARE_PATH or mode == "404":
            self.answer(404, "text/html", b"<html><body>Not Found</body></html>\n")
        elif mode == "html":
            self.answer(200, "text/html; charset=utf-8", HTML_PAGE)
        else:
            with open(self.server.settings.image, "rb") as image:
                self.answer(200, "application/octet-stream", image.read())

    do_HEAD = do_GET

    def do_POST(self):
        self.answer(405, "text/plain", b"")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--image", required=True)
    parser.add_argument("--mode", choices=["image", "404", "html"], default="image")
    parser.add_argument("--rate", type=float, default=0.0, help="bytes per second; 0: as fast as possible")
    parser.add_argument("--log", required=True)
    parser.add_argument("--ready", required=True, help="file created once the server listens")
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=443)
    settings = parser.parse_args()
    server = FirmwareServer((settings.address, settings.port), settings)
    open(settings.ready, "w").close()
    server.serve_forever()


if __name__ == "__main__":
    main()
