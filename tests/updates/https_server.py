#!/usr/bin/python3
"""Scripted loopback server for the update-check tests.

    https_server.py --routes ROUTES.json --log REQUESTS.jsonl [--cert C --key K] [--proxy]

Listens on 127.0.0.1 on an ephemeral port and prints "READY <port>" once it
accepts connections. Stops when its standard input reaches end of file, so it
never outlives the test that started it.

Each request is appended to the log as one JSON line (method, target, headers
as [name, value] pairs) before it is answered. ROUTES maps a request target
(first tried with its query, then without) to an answer:

    status        status code (200)
    reason        reason phrase sent on the status line (the standard one)
    headers       list of [name, value] pairs (or an object of them)
    body          text of the body; "{port}" becomes this server's port
    file          path of a file whose bytes are the body (instead of `body`)
    repeat        {"byte": "x", "count": N}: a generated body of N bytes
    trickle       true: an endless body, one byte every 20 ms
    content_length  the Content-Length to declare (default: the body's length);
                  null sends the body chunked

With --proxy it is instead a plain-HTTP forward proxy that only tunnels
CONNECT requests (logging each), with no TLS of its own. Every tunnel goes to
127.0.0.1 at the requested port, whatever the requested host.
"""
import argparse
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

log_lock = threading.Lock()


def make_handler(routes, log_path, port_ref):
    def record(handler):
        entry = {
            "method": handler.command,
            "target": handler.path,
            "headers": [[k, v] for k, v in handler.headers.items()],
        }
        with log_lock, open(log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")
            f.flush()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            record(self)
            route = routes.get(self.path)
            if route is None:
                route = routes.get(self.path.split("?", 1)[0])
            if route is None:
                route = {"status": 404, "body": "no route"}
            try:
                self.answer(route)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
                pass
            self.close_connection = True

        def do_CONNECT(self):
            record(self)
            # Every tunnel ends on loopback, whatever host was asked for, so
            # tests can present other host names to the TLS layer.
            _, _, port = self.path.rpartition(":")
            try:
                upstream = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
            except OSError:
                self.send_error(502)
                return
            self.send_response(200, "Connection established")
            self.end_headers()
            self.wfile.flush()
            relay(self.connection, upstream)
            upstream.close()
            self.close_connection = True

        def answer(self, route):
            port = str(port_ref[0])
            status = int(route.get("status", 200))
            self.send_response_only(status, route.get("reason"))
            headers = route.get("headers", [])
            if isinstance(headers, dict):
                headers = headers.items()
            for name, value in headers:
                self.send_header(name, value.replace("{port}", port))
            self.send_header("Connection", "close")
            if route.get("trickle"):
                self.send_header("Transfer-Encoding", "chunked")
                self.end_headers()
                while True:
                    self.wfile.write(b"1\r\n \r\n")
                    self.wfile.flush()
                    time.sleep(0.02)
            if "repeat" in route:
                rep = route["repeat"]
                piece = rep.get("byte", "x").encode() * 65536
                count = int(rep["count"])
                declared = route.get("content_length", count)
                self.send_length(declared)
                self.end_headers()
                sent = 0
                while sent < count:
                    n = min(len(piece), count - sent)
                    self.write_body(piece[:n], declared is None)
                    sent += n
                self.finish_body(declared is None)
                return
            if "file" in route:
                with open(route["file"], "rb") as f:
                    body = f.read()
            else:
                body = route.get("body", "").replace("{port}", port).encode()
            declared = route.get("content_length", len(body))
            self.send_length(declared)
            self.end_headers()
            if body:
                self.write_body(body, declared is None)
            self.finish_body(declared is None)

        def send_length(self, declared):
            if declared is None:
                self.send_header("Transfer-Encoding", "chunked")
            else:
                self.send_header("Content-Length", str(declared))

        def write_body(self, data, chunked):
            if chunked:
                self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
            else:
                self.wfile.write(data)

        def finish_body(self, chunked):
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()

    return Handler


def relay(a, b):
    sockets = [a, b]
    while True:
        readable, _, _ = select.select(sockets, [], [], 30)
        if not readable:
            return
        for s in readable:
            try:
                data = s.recv(65536)
            except OSError:
                return
            if not data:
                return
            (b if s is a else a).sendall(data)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    tls = None

    def finish_request(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, so a client
        # that stalls or aborts it cannot hold up other connections.
        if self.tls is not None:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--routes")
    p.add_argument("--log", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--proxy", action="store_true")
    args = p.parse_args()

    routes = {}
    if args.routes:
        with open(args.routes, encoding="utf-8") as f:
            routes = json.load(f)
    port_ref = [0]
    server = Server(("127.0.0.1", 0), make_handler(routes, args.log, port_ref))
    if not args.proxy:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        server.tls = ctx
    port_ref[0] = server.server_address[1]
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % port_ref[0], flush=True)
    # End of standard input: the test is done (or gone).
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


if __name__ == "__main__":
    main()
