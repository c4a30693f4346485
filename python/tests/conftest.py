"""Servers for the tests: real xnserve processes, and scripted peers on loopback."""

import builtins
import os
import socket
import struct
import subprocess
import threading
import time

import pytest

BIN_DIR = os.environ.get("QORXN_BIN_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "build", "bin")


class XnServe:
    """An xnserve process on a free loopback port; `address` is "127.0.0.1:PORT"."""

    def __init__(self, *flags):
        self.proc = subprocess.Popen([os.path.join(BIN_DIR, "xnserve"), "--listen", "127.0.0.1:0", "--quiet",
                                      "--threads", "1", *flags],
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("listening on "):
            self.proc.kill()
            raise RuntimeError("xnserve did not start: %r" % line)
        self.address = line.split()[-1]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()


@pytest.fixture(scope="session")
def servers():
    """Three xnserve processes shared by the tests that only read from them."""
    started = [XnServe() for _ in range(3)]
    yield [s.address for s in started]
    for s in started:
        s.stop()


@pytest.fixture
def server(servers):
    return servers[0]


@pytest.fixture
def stopped_server():
    """The address of a server that was started and stopped: nothing listens there."""
    s = XnServe()
    s.stop()
    return s.address


def _read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def _read_string(conn):
    (length,) = struct.unpack(">i", _read_exact(conn, 4))
    return _read_exact(conn, length) if length > 0 else b""


class SilentPeer:
    """A peer that accepts the handshake, answers an offer of extensions with
    no grant, and accepts the create request (slot 0), then reads and never
    answers: every later wait of the client is on it. With
    `reply`, it answers the first request after the create with those bytes
    and is silent from then on. With `stream`, it answers every batch request
    with the next `stream` crefs and never ends the walk; `streaming` is set
    once 50 batches are sent."""

    MAGIC = struct.pack(">i", 0x584E4531)
    STREAM_SECONDS = 5

    def __init__(self, reply=None, stream=0):
        self.reply = reply
        self.stream = stream
        self.streaming = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.address = "127.0.0.1:%d" % self.listener.getsockname()[1]
        self.conns = []
        self.created = threading.Event()
        self.closed = threading.Event()  # the client closed its connection
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        self.conns.append(conn)
        try:
            for _ in range(3):
                _read_string(conn)
            conn.sendall(struct.pack(">h", 1))
            seen = _read_exact(conn, 2)
            if seen == b"XE":
                (n,) = struct.unpack(">i", _read_exact(conn, 4))
                for _ in range(n):
                    _read_string(conn)
                    _read_exact(conn, 4)
                conn.sendall(struct.pack(">hi", 1, 0))
                seen = b""
            while not seen.endswith(self.MAGIC):
                seen += _read_exact(conn, 1)
            conn.sendall(struct.pack(">hi", 1, 0))
            self.created.set()
            if self.stream:
                self._stream(conn)
            while True:
                data = conn.recv(4096)
                if not data:
                    break
                if self.reply is not None:
                    conn.sendall(self.reply)
                    self.reply = None
        except (OSError, EOFError):
            pass
        self.closed.set()

    def _stream(self, conn):
        # Ends the walk (an empty batch) only after STREAM_SECONDS, so that a
        # client that cannot be stopped returns instead of hanging the test.
        next_cref, sent = 1, 0
        ends = time.monotonic() + self.STREAM_SECONDS
        while True:
            code, slot = struct.unpack(">hi", _read_exact(conn, 6))
            if slot != 0:
                raise EOFError
            if code == 5:  # destroy
                conn.sendall(struct.pack(">h", 1))
                continue
            if code != 1:
                raise EOFError
            _read_exact(conn, 4)  # wanted
            count = self.stream if time.monotonic() < ends else 0
            crefs = builtins.range(next_cref, next_cref + count)
            conn.sendall(struct.pack(">hi%di" % count, 1, count, *crefs))
            next_cref += count
            sent += 1
            if sent == 50:
                self.streaming.set()

    def close(self):
        self.listener.close()
        for c in self.conns:
            c.close()


@pytest.fixture
def silent_peer():
    peer = SilentPeer()
    yield peer
    peer.close()


@pytest.fixture
def streaming_peer():
    """A peer that answers every batch request with 100 crefs, without end."""
    peer = SilentPeer(stream=100)
    yield peer
    peer.close()


@pytest.fixture
def broken_peer():
    """A peer whose answer to the first batch request opens with a status no reply has."""
    peer = SilentPeer(reply=struct.pack(">h", 9))
    yield peer
    peer.close()
