"""A forward proxy on 127.0.0.1 for end-to-end tests: it tunnels CONNECT
requests (and refuses every other method) and records what passes through it,
so a test can tell which requests reached the service through it.

    proxy = ConnectProxy()                 # listens on an ephemeral port
    proxy.url                              # "http://127.0.0.1:<port>"
    proxy.carried(request)                 # a service Request that came through a tunnel
    proxy.close()

Each tunnel is recorded with its target ("127.0.0.1:47443") and the local port
of the proxy's own connection to the target: the client port the service sees
for every request sent through that tunnel."""

import select
import socket
import threading

MAX_HEAD = 64 * 1024


class ConnectProxy:
    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._lock = threading.Lock()
        self._tunnels = []
        self._refused = []
        self._closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def tunnels(self):
        """[{"target": "host:port", "upstream_port": int}] in the order opened."""
        with self._lock:
            return list(self._tunnels)

    def refused(self):
        """The request lines of what was not a CONNECT."""
        with self._lock:
            return list(self._refused)

    def carried(self, request):
        """Whether a request of the service (harness Request) arrived through one of the tunnels."""
        return request.client[1] in {t["upstream_port"] for t in self.tunnels()}

    def close(self):
        self._closed = True
        try:
            self._sock.close()
        except OSError:
            pass

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        upstream = None
        try:
            head = b""
            while b"\r\n\r\n" not in head:
                chunk = conn.recv(4096)
                if not chunk or len(head) > MAX_HEAD:
                    return
                head += chunk
            line = head.split(b"\r\n", 1)[0].decode("latin-1")
            parts = line.split()
            if len(parts) != 3 or parts[0] != "CONNECT":
                with self._lock:
                    self._refused.append(line)
                conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                return
            host, _, port = parts[1].rpartition(":")
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
            upstream.settimeout(None)
            with self._lock:
                self._tunnels.append({"target": parts[1], "upstream_port": upstream.getsockname()[1]})
            conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            self._relay(conn, upstream)
        except (OSError, ValueError):
            pass
        finally:
            for s in (conn, upstream):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass

    def _relay(self, a, b):
        peers = {a: b, b: a}
        while not self._closed:
            ready, _, _ = select.select(list(peers), [], [], 1.0)
            for s in ready:
                data = s.recv(65536)
                if not data:
                    return
                peers[s].sendall(data)
