"""Remote walks against real xnserve processes and scripted peers."""

import builtins
import os
import signal
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import qorxn


def test_walk_one_server_gives_an_int32_array(server):
    crefs = qorxn.walk(server, "range", 1, 100000, batch=10000)
    assert isinstance(crefs, np.ndarray) and crefs.dtype == np.int32
    assert np.array_equal(crefs, np.arange(1, 100001, dtype=np.int32))


@pytest.mark.parametrize("options", [
    dict(),
    dict(pipeline=1),
    dict(pipeline=64, batch=333),
    dict(batch=1),
    dict(compress=False),
    dict(compress=False, pipeline=64, batch=333),
])
def test_walk_settings_give_the_same_crefs(server, options):
    options.setdefault("batch", 1000)
    crefs = qorxn.walk([server], "range", 5, 4321, **options)
    assert crefs.tolist() == list(builtins.range(5, 4322))


def test_several_servers_in_parallel_give_every_servers_set(servers):
    crefs = qorxn.walk(servers, "range", 1, 5000, batch=700)
    assert sorted(crefs.tolist()) == sorted(list(builtins.range(1, 5001)) * 3)


def test_split_divides_the_range_among_the_servers(servers):
    crefs = qorxn.walk(servers, "range", 1, 1000000, batch=10000, split=True)
    assert len(crefs) == 1000000
    assert np.array_equal(np.sort(crefs), np.arange(1, 1000001, dtype=np.int32))


@pytest.mark.parametrize("distinct", [False, True])
def test_ordered_merges_the_servers(servers, distinct):
    crefs = qorxn.walk(servers[:2], "range", 1, 2000, batch=128, ordered=True, distinct=distinct)
    expected = list(builtins.range(1, 2001)) * (1 if distinct else 2)
    assert crefs.tolist() == sorted(expected)


def test_ordered_split_is_the_whole_range_once(servers):
    crefs = qorxn.walk(servers, "range", 10, 9999, batch=500, split=True, ordered=True)
    assert crefs.tolist() == list(builtins.range(10, 10000))


@pytest.mark.parametrize("many", [False, True])
def test_hints_give_four_columns(servers, many):
    result = qorxn.walk(servers if many else servers[0], "range", 1, 3000, batch=256, hints=True)
    assert isinstance(result, tuple) and len(result) == 4
    crefs, frag, conf, mapi = result
    assert sorted(crefs.tolist()) == sorted(list(builtins.range(1, 3001)) * (3 if many else 1))
    for column in (frag, conf, mapi):
        assert column.dtype == np.int32 and len(column) == len(crefs)
        # The built-in range has no hints of its own.
        assert set(column.tolist()) == {-1}


@pytest.mark.parametrize("parent", [
    [7, 3, 5, 3, 100],
    np.array([3, 5, 7, 100], dtype=np.int32),
    qorxn.array([3, 5, 7]) | qorxn.range(100, 100),
])
@pytest.mark.parametrize("parent_flow", [True, False])
def test_parent_crefs_reach_the_server(server, parent, parent_flow):
    crefs = qorxn.walk(server, "rangeMinusParent", 1, 120, batch=50, parent=parent, parent_flow=parent_flow)
    assert crefs.tolist() == [c for c in builtins.range(1, 121) if c not in (3, 5, 7, 100)]


def test_split_gives_each_server_the_parent_of_its_part(servers):
    parent = qorxn.range(1, 1000) - qorxn.range(200, 2500)
    crefs = qorxn.walk(servers, "rangeAndParent", 1, 3000, batch=100, parent=parent, split=True, ordered=True)
    assert crefs.tolist() == list(builtins.range(1, 200))


@pytest.mark.parametrize("ordered", [False, True])
def test_skip_to_starts_at_the_target(servers, ordered):
    where = servers[:2] if ordered else servers[0]
    crefs = qorxn.walk(where, "range", 1, 50000, batch=1000, skip_to=45000, ordered=ordered, distinct=ordered)
    assert crefs.tolist() == list(builtins.range(45000, 50001))


def test_skip_to_needs_an_ordered_walk_with_several_servers(servers):
    with pytest.raises(ValueError):
        qorxn.walk(servers, "range", 1, 10, skip_to=5)


def test_batches_yield_one_array_per_batch(server):
    sizes = []
    total = []
    for batch in qorxn.batches(server, "range", 1, 25000, batch=10000):
        assert batch.dtype == np.int32
        sizes.append(len(batch))
        total.extend(batch.tolist())
    assert sizes == [10000, 10000, 5000]
    assert total == list(builtins.range(1, 25001))


def test_an_empty_walk_gives_an_empty_array(server):
    assert len(qorxn.walk(server, "range", 10, 1)) == 0
    assert list(qorxn.batches(server, "range", 10, 1)) == []


def test_walk_is_a_context_manager(server):
    with qorxn.Walk(server, "range", 1, 100000, batch=1000) as w:
        first = next(w)
        assert first.tolist() == list(builtins.range(1, 1001))
        rest = w.read_all()
    assert rest.tolist() == list(builtins.range(1001, 100001))
    assert list(w) == []


def test_close_drops_a_connection_that_waits(silent_peer):
    w = qorxn.Walk(silent_peer.address, "range", 1, 10, timeout=60)
    assert silent_peer.created.wait(10)
    started = time.monotonic()
    w.close()
    assert silent_peer.closed.wait(5)
    assert time.monotonic() - started < 5


def test_a_stopped_server_raises_server_error(stopped_server):
    with pytest.raises(qorxn.ServerError) as caught:
        qorxn.walk(stopped_server, "range", 1, 10)
    assert caught.value.server == stopped_server
    assert stopped_server in str(caught.value)
    assert "Cannot connect to" in str(caught.value)


def test_one_stopped_server_among_several_raises(servers, stopped_server):
    with pytest.raises(qorxn.ServerError) as caught:
        qorxn.walk([servers[0], stopped_server], "range", 1, 10)
    assert caught.value.server == stopped_server


def test_an_unknown_enumerator_raises_server_error(server):
    with pytest.raises(qorxn.ServerError) as caught:
        qorxn.walk(server, "noSuchEnumerator")
    assert "No enumerator named 'noSuchEnumerator' is registered" in str(caught.value)
    assert caught.value.server == server
    # The walk after it is served as ever.
    assert qorxn.walk(server, "range", 1, 3).tolist() == [1, 2, 3]


@pytest.mark.parametrize("how", ["one", "parallel", "ordered"])
def test_a_silent_peer_raises_timeout_error(servers, silent_peer, how):
    where = [silent_peer.address] if how == "one" else [servers[0], silent_peer.address]
    started = time.monotonic()
    with pytest.raises(qorxn.TimeoutError) as caught:
        qorxn.walk(where, "range", 1, 100000, batch=1000, timeout=1, ordered=how == "ordered")
    elapsed = time.monotonic() - started
    assert isinstance(caught.value, builtins.TimeoutError)
    assert caught.value.server == silent_peer.address
    assert silent_peer.address in str(caught.value)
    assert 0.9 < elapsed < 10


@pytest.mark.parametrize("how", ["one", "parallel", "ordered"])
def test_a_reply_out_of_step_raises_protocol_error(servers, broken_peer, how):
    where = [broken_peer.address] if how == "one" else [servers[0], broken_peer.address]
    with pytest.raises(qorxn.ProtocolError) as caught:
        qorxn.walk(where, "range", 1, 100000, batch=1000, timeout=30, ordered=how == "ordered")
    assert caught.value.server == broken_peer.address
    assert broken_peer.address in str(caught.value)
    assert "Protocol error between client and server" in str(caught.value)
    # The stream is closed at once: the peer sees its end.
    assert broken_peer.closed.wait(5)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
def test_ctrl_c_while_waiting_raises_keyboard_interrupt(silent_peer):
    sent = []

    def interrupt():
        assert silent_peer.created.wait(10)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        qorxn.walk(silent_peer.address, "range", 1, 10, timeout=60)
    raised = time.monotonic()
    timer.join()
    assert raised - sent[0] < 0.5
    # The connection is dropped with the walk.
    assert silent_peer.closed.wait(5)


@pytest.mark.skipif(threading.current_thread() is not threading.main_thread(), reason="signals go to the main thread")
def test_ctrl_c_while_batches_keep_coming_raises_keyboard_interrupt(streaming_peer):
    # The whole walk is wanted at once: its caller waits for the end alone,
    # and must still run its signal handlers while the batches never stop.
    sent = []

    def interrupt():
        assert streaming_peer.streaming.wait(10)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Thread(target=interrupt)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        qorxn.walk(streaming_peer.address, "range", 1, 10, batch=100, timeout=60)
    raised = time.monotonic()
    timer.join()
    assert raised - sent[0] < 0.5
    assert streaming_peer.closed.wait(5)


def test_arrays_without_numpy():
    code = ("import sys; sys.modules['numpy'] = None\n"
            "import qorxn\n"
            "a = qorxn.array([3, 1, 3]).to_numpy()\n"
            "print(type(a).__name__, a.typecode, list(a))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "array i [1, 3]"
