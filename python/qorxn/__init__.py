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

import builtins as _builtins

from . import _core

__all__ = [
    "Enum",
    "EnumIterator",
    "Error",
    "ProtocolError",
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


class ProtocolError(Error):
    """A reply that could not be read or placed: the stream is out of step and was closed."""


class TimeoutError(Error, _builtins.TimeoutError):
    """A server kept the walk waiting past its time-out."""


_core._set_errors(ServerError, ProtocolError, TimeoutError)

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
    - ``timeout``: seconds a server may keep a wait going (default 10);
      past it the walk raises qorxn.TimeoutError.

    Errors raise ServerError, ProtocolError or TimeoutError. Ctrl-C while the
    walk waits raises KeyboardInterrupt within about 100 ms. ``close()`` (or
    leaving the ``with`` block) ends the walk and closes its connections.
    """

    def __init__(self, servers, name, *params, batch=10000, split=False, hints=False, ordered=False,
                 distinct=False, parent=None, skip_to=None, pipeline=None, timeout=None, _ahead=2):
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
        self._hints = bool(hints)
        self._walk = _core._Walk(servers, str(name), params, batch, bool(split), bool(hints), bool(ordered),
                                 bool(distinct), parent, skip_to, int(pipeline or 0), float(timeout or 0),
                                 int(_ahead))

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
    (crefs, frag, conf, map).
    """
    with Walk(servers, name, *params, _ahead=0, **options) as w:
        return w.read_all()


def batches(servers, name, *params, **options):
    """Yields one array per batch (see Walk), for walks that do not fit in memory.

    The connections close when the generator ends or is closed.
    """
    with Walk(servers, name, *params, **options) as w:
        yield from w
