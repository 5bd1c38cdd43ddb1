#!/usr/bin/env python3
"""A small HTTPS service for tests, on 127.0.0.1.

It answers every request from a table of scripted replies, keyed by the request's path without its
query, and appends each request it received to a log as one JSON line (method, target, headers)
before it answers. The table is read again for every request, so a test may change it while the
service runs (replace the file, do not rewrite it in place). A path without a reply gets 404.

A reply is an object: {"status": 200, "body": "...", "headers": {"Name": "value"}, "delayMs": 0}.

Besides the service, a second port accepts connections and never sends or reads anything, for tests
of time-outs during connection set-up.

Prints "port <service port> stall-port <silent port>" on one line once both listen.
"""

import argparse
import http.server
import json
import os
import socket
import ssl
import sys
import threading
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--replies", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_GET(self):
            self.handle_any()

        def do_POST(self):
            self.handle_any()

        def handle_any(self):
            entry = {"method": self.command, "target": self.path,
                     "headers": {name.lower(): value for name, value in self.headers.items()}}
            with log_lock, open(args.log, "a", encoding="utf-8") as log:
                log.write(json.dumps(entry) + "\n")
            with open(args.replies, encoding="utf-8") as replies_file:
                replies = json.load(replies_file)
            reply = replies.get(self.path.split("?", 1)[0],
                                {"status": 404, "body": "no reply scripted"})
            time.sleep(reply.get("delayMs", 0) / 1000)
            body = reply.get("body", "").encode("utf-8")
            self.send_response(reply.get("status", 200))
            for name, value in reply.get("headers", {}).items():
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, format, *args):
            pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # A client that refuses the certificate ends the handshake: expected in tests.
            pass

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    # The handshake runs on the request's own thread, so a failing client never stalls the service.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)

    silent = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    held = []

    def hold_connections():
        while True:
            connection, _ = silent.accept()
            held.append(connection)

    threading.Thread(target=hold_connections, daemon=True).start()

    # A test that is killed cannot stop the service: it ends with its parent.
    parent = os.getppid()

    def end_with_parent():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=end_with_parent, daemon=True).start()

    print(f"port {server.server_address[1]} stall-port {silent.getsockname()[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
