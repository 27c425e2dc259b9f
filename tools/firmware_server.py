#!/usr/bin/python3
"""The maker's web server as the sandbox plays it: HTTPS on 127.0.0.1:443, one firmware file.

Every request is recorded as one JSON line (method, path, headers, what was answered), and so is
every TLS handshake that fails, so that a test can tell "no request made" from "request refused".

Modes: "image" serves the image with status 200 and its length; "404" answers Not Found; "html"
answers 200 with a web page, as a misconfigured server would. Any other path gets 404.

Faults: "500" answers Internal Server Error; "redirect-loop" answers every request with a redirect
to the same address; "stall-before-answer" reads the request and never answers; "stall-mid-body"
sends the headers and half the image, then nothing more; "close-mid-body" sends the headers and
half the image, then closes the connection. A stalled connection is held until the client gives up
("client-closed", with the seconds it waited) or two minutes pass.
"""

import argparse
import http.server
import json
import socket
import socketserver
import ssl
import threading
import time

FIRMWARE_PATH = "/products/46/files/VelmirTW38.uf2.bin"
FAULTS = ["500", "redirect-loop", "stall-before-answer", "stall-mid-body", "close-mid-body"]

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

    def record_request(self, status):
        self.server.record(event="request", method=self.command, path=self.path,
                           headers={k.lower(): v for k, v in self.headers.items()}, status=status)

    def hold_until_client_closes(self, limit=120.0):
        """Sends nothing more; returns when the client has hung up (or the limit has passed)."""
        started = time.monotonic()
        self.connection.settimeout(0.2)
        while time.monotonic() - started < limit:
            try:
                if not self.connection.recv(1):
                    break
            except socket.timeout:
                continue
            except (OSError, ssl.SSLError):
                break
        self.server.record(event="client-closed", seconds=round(time.monotonic() - started, 2))
        self.close_connection = True

    def answer_with_fault(self, mode):
        if mode == "500":
            self.answer(500, "text/html", b"<html><body>Internal Server Error</body></html>\n")
            return
        if mode == "redirect-loop":
            self.record_request(302)
            self.send_response(302)
            self.send_header("Location", FIRMWARE_PATH)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.record_request(200)
        if mode == "stall-before-answer":
            self.server.record(event="stalled", sent=0)
            self.hold_until_client_closes()
            return
        with open(self.server.settings.image, "rb") as image:
            body = image.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        half = len(body) // 2
        self.wfile.write(body[:half])
        self.wfile.flush()
        self.server.record(event="stalled" if mode == "stall-mid-body" else "closed-mid-body", sent=half)
        if mode == "stall-mid-body":
            self.hold_until_client_closes()
        self.close_connection = True

    def do_GET(self):
        mode = self.server.settings.mode
        if self.path != FIRMWARE_PATH or mode == "404":
            self.answer(404, "text/html", b"<html><body>Not Found</body></html>\n")
        elif mode == "html":
            self.answer(200, "text/html; charset=utf-8", HTML_PAGE)
        elif mode in FAULTS:
            self.answer_with_fault(mode)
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
    parser.add_argument("--mode", choices=["image", "404", "html"] + FAULTS, default="image")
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
