"""A slow link on loopback, inside the benchmark's private network namespace: a TCP relay on
`port` that forwards to `target_port` and holds every piece of data `one_way_ms` before
passing it on, in each direction (so a round trip takes twice as long), and `tc` shaping of
the traffic to and from `port` to `rate` in each direction (an HTB class for each on lo,
whose MTU is set to Ethernet's meanwhile, so that the shaping sees packets of a real link).

The kernel's netem qdisc would delay packets itself, but it is not in every kernel (it is
not on these machines), so the delay is the relay's: TCP between the shell and the relay
sees no round trip of its own, while every request and answer through the relay does."""

import collections
import socket
import subprocess
import threading
import time


def _tc(*args):
    subprocess.run(["tc"] + list(args), check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


class _Pipe(threading.Thread):
    """One direction of a relayed connection: what arrives from `src` goes to `dst` `delay`
    seconds later, in order; the end of `src` ends `dst`'s writing side as late."""

    def __init__(self, src, dst, delay, done):
        super().__init__(daemon=True)
        self.src, self.dst, self.delay, self.done = src, dst, delay, done
        self.queue = collections.deque()
        self.cond = threading.Condition()
        self.writer = threading.Thread(target=self._write, daemon=True)

    def run(self):
        self.writer.start()
        while True:
            try:
                data = self.src.recv(1 << 16)
            except OSError:
                data = b""
            with self.cond:
                self.queue.append((time.monotonic() + self.delay, data))
                self.cond.notify()
            if not data:
                break
        self.writer.join()
        self.done()

    def _write(self):
        while True:
            with self.cond:
                while not self.queue:
                    self.cond.wait()
                due, data = self.queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if not data:
                    self.dst.shutdown(socket.SHUT_WR)
                    return
                self.dst.sendall(data)
            except OSError:
                return


class SlowLink:
    def __init__(self, port, target_port, rate="10mbit", one_way_ms=20):
        self.port, self.target_port, self.rate, self.delay = port, target_port, rate, one_way_ms / 1000.0
        self.server = None
        self.mtu = None

    def __enter__(self):
        with open("/sys/class/net/lo/mtu") as fh:
            self.mtu = fh.read().strip()
        subprocess.run(["ip", "link", "set", "lo", "mtu", "1500"], check=True)
        _tc("qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "30")
        for classid in ("1:10", "1:20"):
            _tc("class", "add", "dev", "lo", "parent", "1:", "classid", classid, "htb", "rate", self.rate, "ceil",
                self.rate, "burst", "15k")
        _tc("class", "add", "dev", "lo", "parent", "1:", "classid", "1:30", "htb", "rate", "10gbit")
        for match, classid in (("sport", "1:10"), ("dport", "1:20")):
            _tc("filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", "ip", match,
                str(self.port), "0xffff", "flowid", classid)
        self.server = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server.bind(("127.0.0.1", self.port))
        self.server.listen(64)
        threading.Thread(target=self._accept, daemon=True).start()
        return self

    def _accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            try:
                upstream = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            for s in (client, upstream):
                s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            left = [2]
            lock = threading.Lock()

            def done(client=client, upstream=upstream, left=left, lock=lock):
                with lock:
                    left[0] -= 1
                    if left[0] == 0:
                        client.close()
                        upstream.close()

            _Pipe(client, upstream, self.delay, done).start()
            _Pipe(upstream, client, self.delay, done).start()

    def __exit__(self, *exc):
        if self.server:
            self.server.close()
        subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], stderr=subprocess.DEVNULL)
        if self.mtu:
            subprocess.run(["ip", "link", "set", "lo", "mtu", self.mtu])
        return False
