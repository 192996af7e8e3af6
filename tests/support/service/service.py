"""A local HTTPS stand-in for the hosted ORMI service.

Standard library only. The tests script its answers and read back what it saw:

    svc = Service(cert, key)                 # 127.0.0.1:47443 by default
    svc.start()
    svc.route("/api/desktop/latest", {"version": "9.9.9"})   # dict/list -> JSON
    svc.route("/files/", handler, prefix=True)               # handler(request) -> (status, headers, body)
    report = svc.wait_report({"kind": "loaded"}, timeout=20)
    svc.down(); svc.up()                     # connections refused while down
    svc.stop()

Pages report to the service by POSTing JSON to /report; `wait_report` blocks on a
condition variable until a matching report has arrived (or was already there).
"""

import http.server
import json
import mimetypes
import os
import socket
import ssl
import threading
import time
import urllib.parse

__all__ = ["Service", "Request", "Route"]

PAGES_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "pages")

# Served to every page that a test builds with Service.page(); defines report(obj).
REPORT_SCRIPT = """\
window.report = function (obj) {
  return fetch("/report", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(obj),
    keepalive: true
  }).catch(function () {});
};
"""


class Request:
    """One request as the service received it."""

    def __init__(self, method, path, headers, body, client, seq):
        self.method = method
        self.path = path              # as sent: path plus query
        self.headers = headers        # list of (name, value) in arrival order
        self.body = body              # bytes
        self.client = client          # (host, port)
        self.seq = seq                # arrival number, from 0
        self.time = time.monotonic()
        split = urllib.parse.urlsplit(path)
        self.url_path = split.path
        self.query_string = split.query
        self.query = urllib.parse.parse_qs(split.query, keep_blank_values=True)

    def header(self, name, default=None):
        """The first value of a header, compared case-insensitively."""
        low = name.lower()
        for key, value in self.headers:
            if key.lower() == low:
                return value
        return default

    def json(self):
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self):
        return "<Request #%d %s %s>" % (self.seq, self.method, self.path)


class Route:
    def __init__(self, path, prefix, methods, handler, status, headers, body, content_type):
        self.path = path
        self.prefix = prefix
        self.methods = methods
        self.handler = handler
        self.status = status
        self.headers = headers
        self.body = body
        self.content_type = content_type

    def answer(self, request):
        if self.handler is not None:
            result = self.handler(request)
            if not (isinstance(result, tuple) and len(result) == 3):
                raise TypeError("route handler for %s must return (status, headers, body)" % self.path)
            status, headers, body = result
            return status, dict(headers or {}), body
        headers = dict(self.headers)
        if self.content_type is not None:
            headers.setdefault("Content-Type", self.content_type)
        return self.status, headers, self.body


def _encode_body(body, headers):
    """Turns a route body into bytes (or a chunk iterator) and fills in Content-Type."""
    if body is None:
        return b""
    if isinstance(body, (dict, list)):
        headers.setdefault("Content-Type", "application/json")
        return json.dumps(body).encode("utf-8")
    if isinstance(body, str):
        headers.setdefault("Content-Type", "text/html; charset=utf-8")
        return body.encode("utf-8")
    if isinstance(body, (bytes, bytearray, memoryview)):
        headers.setdefault("Content-Type", "application/octet-stream")
        return bytes(body)
    if hasattr(body, "__iter__"):
        headers.setdefault("Content-Type", "application/octet-stream")
        return body
    raise TypeError("unsupported body type %r" % type(body))


def _matches(pred, item):
    if pred is None:
        return True
    if isinstance(pred, dict):
        return isinstance(item, dict) and all(k in item and item[k] == v for k, v in pred.items())
    return bool(pred(item))


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "ORMI-TestService/1"
    sys_version = ""
    timeout = 60  # idle keep-alive connections end on their own

    def version_string(self):
        return self.server_version

    def log_message(self, fmt, *args):
        self.server.owner._log(fmt % args)

    def _serve(self):
        owner = self.server.owner
        length = self.headers.get("Content-Length")
        body = b""
        if length:
            try:
                body = self.rfile.read(int(length))
            except ValueError:
                self.send_error(400, "bad Content-Length")
                return
        elif "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            body = self._read_chunked()
        request = owner._record(self.command, self.path, list(self.headers.items()), body,
                                self.client_address)
        try:
            status, headers, payload = owner._answer(request)
        except Exception as exc:  # a faulty test handler must show up, not hang the page
            owner._log("handler for %s failed: %r" % (self.path, exc))
            status, headers, payload = 500, {"Content-Type": "text/plain"}, ("handler error: %r\n" % exc)
        self._respond(status, headers, payload)

    def _read_chunked(self):
        data = b""
        while True:
            line = self.rfile.readline(65537)
            size = int(line.split(b";", 1)[0].strip() or b"0", 16)
            if size == 0:
                while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                    pass
                return data
            data += self.rfile.read(size)
            self.rfile.readline(65537)

    def _respond(self, status, headers, payload):
        headers = dict(headers)
        payload = _encode_body(payload, headers)
        headers.setdefault("Cache-Control", "no-store")
        streamed = not isinstance(payload, bytes)
        self.send_response(status)
        if streamed:
            # Chunks are written as the iterator yields them; without a declared
            # length the end of the body is the end of the connection.
            if "Content-Length" not in headers:
                headers["Connection"] = "close"
                self.close_connection = True
        else:
            headers.setdefault("Content-Length", str(len(payload)))
        for name, value in headers.items():
            self.send_header(name, str(value))
        self.end_headers()
        if self.command == "HEAD" or status in (204, 304) or 100 <= status < 200:
            return
        if streamed:
            for chunk in payload:
                self.wfile.write(chunk)
                self.wfile.flush()
        else:
            self.wfile.write(payload)

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = _serve


class _Server(http.server.ThreadingHTTPServer):
    allow_reuse_address = True
    daemon_threads = True
    request_queue_size = 64

    def __init__(self, owner, address):
        self.owner = owner
        super().__init__(address, _Handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs here, on the connection's own thread, so a slow
        # or broken client cannot stall the accept loop.
        request.settimeout(15)
        # Segments go out at once, as production web servers send them: with Nagle's
        # algorithm the last piece of a small body waits for the client's delayed ACK
        # (40 ms on Linux), so a small download would take longer than a large one.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            conn = self.owner._tls.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as exc:
            self.owner._log("TLS handshake with %s:%d failed: %s" % (client_address[0], client_address[1], exc))
            return
        self.owner._track(conn)
        try:
            self.RequestHandlerClass(conn, client_address, self)
        except (ssl.SSLError, OSError):
            pass  # the peer went away, or down()/stop() cut the connection
        finally:
            self.owner._untrack(conn)
            try:
                conn.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        self.owner._log("error while serving %s:%d" % client_address[:2])


class Service:
    """The stand-in service. See the module docstring for a tour."""

    def __init__(self, cert, key, host="127.0.0.1", port=47443, pages=True, verbose=False):
        self.host = host
        self.port = port
        self.verbose = verbose
        self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self._tls.load_cert_chain(cert, key)
        self._tls.set_alpn_protocols(["http/1.1"])
        self._cond = threading.Condition()
        self._requests = []
        self._reports = []
        self._log_lines = []
        self._routes = []           # newest first, so a later route overrides an earlier one
        self._conns = set()
        self._state = threading.Lock()
        self._server = None
        self._thread = None
        if pages:
            self._install_default_pages()

    # ---- lifecycle ---------------------------------------------------------

    def start(self):
        self.up()
        return self

    def stop(self):
        self.down()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    @property
    def running(self):
        return self._server is not None

    def up(self):
        """Binds the port (again) and serves; does nothing when already serving."""
        with self._state:
            if self._server is not None:
                return
            try:
                server = _Server(self, (self.host, self.port))
            except OSError as exc:
                raise OSError(exc.errno, "cannot listen on %s:%d: %s" % (self.host, self.port, exc.strerror)) from exc
            self.port = server.server_address[1]  # port 0 picks one; keep it for later up() calls
            thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                                      name="service:%d" % self.port, daemon=True)
            thread.start()
            self._server, self._thread = server, thread
        self._log("serving %s" % self.origin)

    def down(self):
        """Closes the listening socket and every open connection: new connections are refused."""
        with self._state:
            server, thread = self._server, self._thread
            self._server = self._thread = None
            if server is None:
                return
            server.shutdown()
            server.server_close()
            thread.join(5)
            with self._cond:
                conns = list(self._conns)
            for conn in conns:
                try:
                    conn.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
        self._log("down")

    @property
    def origin(self):
        return "https://%s:%d" % (self.host, self.port)

    def url(self, path="/"):
        return self.origin + path

    # ---- scripted answers --------------------------------------------------

    def route(self, path, body=b"", status=200, headers=None, content_type=None, prefix=False, methods=None):
        """Scripts the answer for a path.

        path: matched against the request's path with its query first, then without
        the query; with prefix=True it matches every path that starts with it (the
        longest prefix wins). body: bytes, str (HTML), dict/list (JSON), an iterable
        of byte chunks (streamed), or a callable(request) -> (status, headers, body).
        methods: an optional collection of methods the route answers ("GET" covers HEAD).
        """
        handler = body if callable(body) else None
        if methods is not None:
            methods = {m.upper() for m in methods}
            if "GET" in methods:
                methods.add("HEAD")
        route = Route(path, prefix, methods, handler, status, dict(headers or {}),
                      None if handler else body, content_type)
        with self._cond:
            self._routes = [r for r in self._routes if not (r.path == path and r.prefix == prefix)]
            self._routes.insert(0, route)
        return route

    def unroute(self, path, prefix=False):
        with self._cond:
            self._routes = [r for r in self._routes if not (r.path == path and r.prefix == prefix)]

    def route_file(self, path, file_path, content_type=None, **kw):
        with open(file_path, "rb") as fh:
            data = fh.read()
        if content_type is None:
            content_type = mimetypes.guess_type(file_path)[0] or "application/octet-stream"
        return self.route(path, data, content_type=content_type, **kw)

    def page(self, path, script="", body_html="", title="ORMI test page"):
        """Routes a small HTML page that defines report(obj) and then runs `script`."""
        html = ("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>%s</title>"
                "<script>%s</script></head><body>%s<script>%s</script></body></html>"
                % (title, REPORT_SCRIPT, body_html, script))
        return self.route(path, html)

    def _answer(self, request):
        with self._cond:
            routes = list(self._routes)
        method = request.method.upper()

        def allowed(r):
            return r.methods is None or method in r.methods

        for key in (request.path, request.url_path):
            for r in routes:
                if not r.prefix and r.path == key and allowed(r):
                    return r.answer(request)
        best = None
        for r in routes:
            if r.prefix and request.path.startswith(r.path) and allowed(r):
                if best is None or len(r.path) > len(best.path):
                    best = r
        if best is not None:
            return best.answer(request)
        return 404, {"Content-Type": "text/plain; charset=utf-8"}, "not found: %s\n" % request.url_path

    def _install_default_pages(self):
        def page(name, content_type):
            with open(os.path.join(PAGES_DIR, name), "rb") as fh:
                return fh.read(), content_type

        app, html = page("app.html", "text/html; charset=utf-8")
        docs, _ = page("docs.html", "text/html; charset=utf-8")
        install, _ = page("install.sh", "text/x-shellscript; charset=utf-8")
        self.route("/", b"", status=302, headers={"Location": "/app"})
        self.route("/app", app, content_type=html)
        self.route("/docs", docs, content_type=html)
        self.route("/docs/", docs, content_type=html)
        self.route("/install.sh", install, content_type="text/x-shellscript; charset=utf-8")
        self.route("/support/report.js", REPORT_SCRIPT, content_type="text/javascript; charset=utf-8")
        self.route("/favicon.ico", b"", status=204)
        self.route("/report", self._report_endpoint)

    # ---- what the service saw ----------------------------------------------

    def _record(self, method, path, headers, body, client):
        with self._cond:
            request = Request(method, path, headers, body, client, len(self._requests))
            self._requests.append(request)
            self._cond.notify_all()
        return request

    def _report_endpoint(self, request):
        # Reports may come from other origins too (the shell's own start page);
        # answer the CORS preflight and echo the caller's origin.
        cors = {}
        origin = request.header("Origin")
        if origin:
            cors = {"Access-Control-Allow-Origin": origin, "Access-Control-Allow-Headers": "Content-Type",
                    "Access-Control-Allow-Methods": "POST", "Vary": "Origin"}
        if request.method == "OPTIONS":
            return 204, cors, b""
        if request.method != "POST":
            return 405, dict(cors, Allow="POST, OPTIONS"), b""
        try:
            report = request.json()
        except ValueError:
            return 400, cors, "report is not JSON\n"
        with self._cond:
            self._reports.append(report)
            self._cond.notify_all()
        self._log("report %s" % json.dumps(report))
        return 204, cors, b""

    @property
    def requests(self):
        with self._cond:
            return list(self._requests)

    @property
    def reports(self):
        with self._cond:
            return list(self._reports)

    def mark(self):
        """Counts of requests and reports so far, for the `since` arguments below."""
        with self._cond:
            return len(self._requests), len(self._reports)

    def wait_request(self, pred=None, timeout=10.0, since=0):
        """The first request at index >= since matching pred.

        pred: None (any), a path string (matched with or without the query), or
        a callable(Request) -> bool. Raises TimeoutError with what did arrive.
        """
        if isinstance(pred, str):
            wanted = pred
            pred = lambda r: r.path == wanted or r.url_path == wanted  # noqa: E731
        return self._wait(self._requests, pred, timeout, since, "request")

    def wait_report(self, pred=None, timeout=10.0, since=0):
        """The first report at index >= since matching pred (None, a dict of
        required key/values, or a callable(dict) -> bool)."""
        return self._wait(self._reports, pred, timeout, since, "report")

    def _wait(self, items, pred, timeout, since, what):
        deadline = time.monotonic() + timeout
        index = since
        with self._cond:
            while True:
                while index < len(items):
                    item = items[index]
                    index += 1
                    if _matches(pred, item):
                        return item
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    seen = items[since:]
                    raise TimeoutError("no matching %s within %.1f s; received %d: %s"
                                       % (what, timeout, len(seen), _summary(seen)))
                self._cond.wait(remaining)

    # ---- diagnostics -------------------------------------------------------

    def _track(self, conn):
        with self._cond:
            self._conns.add(conn)

    def _untrack(self, conn):
        with self._cond:
            self._conns.discard(conn)

    def _log(self, line):
        with self._cond:
            self._log_lines.append(line)
        if self.verbose:
            print("[service] " + line, flush=True)

    @property
    def log_lines(self):
        with self._cond:
            return list(self._log_lines)


def _summary(items, limit=12):
    shown = [repr(i) if isinstance(i, Request) else json.dumps(i) for i in items[-limit:]]
    if len(items) > limit:
        shown.insert(0, "…%d more" % (len(items) - limit))
    return "[" + ", ".join(shown) + "]"
