"""Walking sets of record references (crefs, int32) from Python.

Remote walks::

    import qorxn
    crefs = qorxn.walk(["127.0.0.1:7301", "127.0.0.1:7302"], "range", 1, 1000000,
                       batch=10000, split=True)          # numpy int32 array

    with qorxn.Walk("127.0.0.1:7301", "range", 1, 10**9) as w:
        for batch in w:                                   # one array per batch
            ...

Local enumerators and their algebra::

    s = (qorxn.range(1, 100) - qorxn.array([5, 7, 9])) & qorxn.range(50, 200)
    list(s), s.to_numpy()

Arrays are numpy int32 arrays, or ``array('i')`` when numpy is not installed.
"""

import atexit as _atexit
import builtins as _builtins
import inspect as _inspect
import os as _os

from . import _core

__all__ = [
    "AuthenticationError",
    "Enum",
    "EnumIterator",
    "Error",
    "ProtocolError",
    "Server",
    "ServerError",
    "TimeoutError",
    "Walk",
    "array",
    "batches",
    "range",
    "walk",
]


class Error(Exception):
    """A failed walk. ``server`` is the address of the server it is about ("" when none)."""

    def __init__(self, message, server=""):
        super().__init__(message)
        self.server = server


class ServerError(Error):
    """A server refused or failed: an error reply (an unknown enumerator, a factory's
    failure), a connection that could not be made, or one that broke."""


class AuthenticationError(ServerError):
    """A server refused the walk's user and password, or wants a user where none was given."""


class ProtocolError(Error):
    """A reply that could not be read or placed: the stream is out of step and was closed."""


class TimeoutError(Error, _builtins.TimeoutError):
    """A server kept the walk waiting past its time-out."""


_core._set_errors(ServerError, ProtocolError, TimeoutError, AuthenticationError, Error)

Enum = _core.Enum
EnumIterator = _core.EnumIterator
range = _core.range
array = _core.array


def _servers(servers):
    if isinstance(servers, str):
        servers = [servers]
    servers = [str(s) for s in servers]
    if not servers:
        raise ValueError("no server given")
    return servers


def _path(value):
    return "" if value is None else _os.fspath(value)


class Walk:
    """A walk of the enumerator ``name`` on one or more servers, batch by batch.

    ``servers`` is one "host:port" string or a list of them; ``params`` are the
    int parameters the enumerator's factory reads. Iterating yields one array
    per batch (a tuple ``(crefs, frag, conf, map)`` of four arrays with
    ``hints=True``); ``read_all()`` gives the rest as one. The walk runs on a
    thread of its own, without the GIL, from the moment the object is made.

    - ``batch``: crefs per batch request (and per yielded batch).
    - ``split``: with several servers, the first two params (first and last
      cref) are divided into contiguous parts, one per server, in order.
    - ``ordered``: the crefs of all servers in ascending order (each server's
      must be ascending); ``distinct``: the same, each cref once.
      Without them several servers are walked in parallel, batches in the
      order they arrive.
    - ``parent``: crefs the servers' enumerators take as their parent: an
      iterable or int32 array, or a local enumerator (qorxn.Enum); with
      ``split`` each server gets the parent crefs of its own part.
    - ``skip_to``: start at the first cref not below it (one server, or ``ordered``).
    - ``pipeline``: batch requests in flight per connection (1 to 512).
    - ``parent_flow``: stream the parent's crefs ahead of the servers' asks
      where they grant it (the default); False answers each ask.
    - ``timeout``: seconds a server may keep a wait going (default 10);
      past it the walk raises qorxn.TimeoutError.
    - ``compress``: offer packed batches (the default); a server that grants
      them sends each batch as packed blocks. False: the base protocol's ints.
    - ``tls``: speak TLS to every server, checking its certificate against
      the system's trusted CAs and the host it is dialled by (a
      "tls://host:port" address speaks TLS without it). ``tls_ca``: a PEM
      file of CAs to trust instead; ``tls_cert`` and ``tls_key``: a client
      certificate (PEM) and its key, for servers that ask for one. Each of
      them implies ``tls``; they hold for this walk alone.
    - ``user``: authenticate as this user to servers that have users, with
      ``password`` (None: the environment's XN_PASSWORD). The password is
      never printed, logged or sent.

    Errors raise ServerError (AuthenticationError for a refused user),
    ProtocolError or TimeoutError, naming the server; a TLS handshake that
    fails (a certificate not trusted, not for the host) raises ServerError
    with its reason; bad TLS files raise Error. Ctrl-C while the
    walk waits raises KeyboardInterrupt within about 100 ms. ``close()`` (or
    leaving the ``with`` block) ends the walk and closes its connections.
    """

    def __init__(self, servers, name, *params, batch=10000, split=False, hints=False, ordered=False,
                 distinct=False, parent=None, skip_to=None, pipeline=None, timeout=None, parent_flow=True,
                 compress=True, tls=False, tls_ca=None, tls_cert=None, tls_key=None, user=None, password=None,
                 _ahead=2):
        servers = _servers(servers)
        params = [int(p) for p in params]
        batch = int(batch)
        if batch < 1:
            raise ValueError("batch must be at least 1")
        if split and len(params) < 2:
            raise ValueError("split needs the first and last cref as the first two params")
        if split and params[0] > params[1]:
            raise ValueError("split needs the first and last cref in order")
        if skip_to is not None and len(servers) > 1 and not (ordered or distinct):
            raise ValueError("skip_to needs one server, or ordered=True")
        if pipeline is not None and not 1 <= int(pipeline) <= 512:
            raise ValueError("pipeline must be 1 to 512")
        if timeout is not None and not float(timeout) > 0:
            raise ValueError("timeout must be above 0 seconds")
        if (tls_cert is None) != (tls_key is None):
            raise ValueError("tls_cert and tls_key go together")
        if password is not None and user is None:
            raise ValueError("password needs user")
        if user is not None:
            user = str(user)
            if not user:
                raise ValueError("user must not be empty")
            if password is None:
                password = _os.environ.get("XN_PASSWORD")
                if password is None:
                    raise ValueError("no password for user '%s' (pass password= or set XN_PASSWORD)" % user)
        self._hints = bool(hints)
        self._walk = _core._Walk(servers, str(name), params, batch, bool(split), bool(hints), bool(ordered),
                                 bool(distinct), parent, skip_to, int(pipeline or 0), float(timeout or 0),
                                 int(_ahead), bool(parent_flow), bool(compress), bool(tls),
                                 _path(tls_ca), _path(tls_cert), _path(tls_key), user or "", str(password or ""))

    def __iter__(self):
        return self

    def __next__(self):
        if self._walk is None:
            raise StopIteration
        batch = self._walk.next_batch()
        if batch is None:
            raise StopIteration
        return batch

    def read_all(self):
        """Every crefs not yet yielded, as one array (a tuple of four with hints)."""
        if self._walk is None:
            raise ValueError("the walk is closed")
        return self._walk.take_all()

    def close(self):
        """Ends the walk and closes its connections (waits for its thread)."""
        if self._walk is not None:
            walk, self._walk = self._walk, None
            walk.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __del__(self):
        try:
            self.close()
        except Exception:
            pass


def walk(servers, name, *params, **options):
    """The whole walk as one array (see Walk for the arguments).

    ``qorxn.walk(servers, "range", 1, 1000000, batch=10000, split=True)``
    gives a numpy int32 array; with ``hints=True`` a tuple of four arrays
    (crefs, frag, conf, map). TLS and a user go as on Walk:
    ``qorxn.walk("db1:7300", "range", 1, 100, tls_ca="ca.pem", user="bob")``.
    """
    with Walk(servers, name, *params, _ahead=0, **options) as w:
        return w.read_all()


def batches(servers, name, *params, **options):
    """Yields one array per batch (see Walk), for walks that do not fit in memory.

    The connections close when the generator ends or is closed. The TLS and
    user keywords (``tls``, ``tls_ca``, ``tls_cert``, ``tls_key``, ``user``,
    ``password``) are Walk's.
    """
    with Walk(servers, name, *params, **options) as w:
        yield from w


class Server:
    """Serves enumerators written in Python, beside none of the built-in ones.

    ::

        server = qorxn.Server(listen="127.0.0.1:0", threads=1)

        @server.enumerator("evens")
        def evens(first, last):
            return numpy.arange(first + first % 2, last + 1, 2, dtype=numpy.int32)

        server.start()                     # serves on a thread of its own
        qorxn.walk("127.0.0.1:%d" % server.port, "evens", 1, 100)
        server.stop()

    A factory takes the enumerator's int parameters (as many as its
    positional parameters, or ``params=``) and returns a sorted int32 array,
    an iterable of ints (sorted here, repeats removed) or a local enumerator
    (qorxn.Enum). An exception it raises becomes the client's error reply
    ("name: text"). The client's parent is not offered to Python.

    The server's loop runs without the GIL and takes it only around a call
    of a factory, the conversion of what it returned included; the walk of
    the result is the library's own. So in the parallel mode (``threads`` >
    1) the requests of different connections run at the same time except
    while they are in Python: factories run one at a time, and a slow one
    holds up every other factory (not the batches of enumerators already
    made). The process has one such service: the kernel binds the listening
    address once, so one Server per process.
    """

    def __init__(self, listen="127.0.0.1:0", threads=1):
        self._server = _core._Server(str(listen), int(threads))
        _atexit.register(self.stop)

    @property
    def port(self):
        """The port the server listens on."""
        return self._server.port

    @property
    def address(self):
        """The address the server listens on, "HOST:PORT"."""
        return self._server.address

    def enumerator(self, name, params=None):
        """Registers the decorated function as the factory of the enumerator ``name``."""

        def register(function):
            count = params
            if count is None:
                count = sum(1 for p in _inspect.signature(function).parameters.values()
                            if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD))
            self._server.add(str(name), function, int(count))
            return function

        return register

    def start(self):
        """Serves on a thread of its own until stop()."""
        self._server.start()
        return self

    def stop(self):
        """Ends the serving thread after the requests in progress; every connection is closed."""
        self._server.stop()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
