"""Enumerators written in Python, served by qorxn.Server and walked over loopback."""

import builtins
import threading

import numpy as np
import pytest

import qorxn


@pytest.fixture(scope="module")
def py_server():
    # The kernel binds one service address per process: one server for all.
    server = qorxn.Server(listen="127.0.0.1:0", threads=4)

    @server.enumerator("evens")
    def evens(first, last):
        return np.arange(first + first % 2, last + 1, 2, dtype=np.int32)

    @server.enumerator("shuffled")
    def shuffled(n):
        return [c for c in builtins.range(n, 0, -1)] + [1, 2]

    @server.enumerator("algebra")
    def algebra(first, last, step):
        return qorxn.range(first, last) - qorxn.array(builtins.range(first, last + 1, step))

    @server.enumerator("refuses")
    def refuses():
        raise ValueError("no such thing")

    @server.enumerator("notCrefs")
    def not_crefs():
        return ["a"]

    # A failure in the words of a time-out, which it is not.
    @server.enumerator("sayTimedOut")
    def say_timed_out():
        raise OSError("Connection timed out on the disk; no answer within 2 s")

    # The parameter count comes from `params` when given.
    server.enumerator("two", params=2)(lambda *p: list(p))

    server.start()
    yield server
    server.stop()


def address(server):
    return "127.0.0.1:%d" % server.port


def test_a_numpy_result_is_walked(py_server):
    assert qorxn.walk(address(py_server), "evens", 1, 20).tolist() == list(builtins.range(2, 21, 2))
    assert py_server.address.endswith(":%d" % py_server.port)


def test_an_iterable_result_is_sorted_and_freed_of_repeats(py_server):
    assert qorxn.walk(address(py_server), "shuffled", 5).tolist() == [1, 2, 3, 4, 5]


def test_a_local_enumerator_result_is_walked(py_server):
    crefs = qorxn.walk(address(py_server), "algebra", 1, 100000, 3, batch=4096)
    assert crefs.tolist() == [c for c in builtins.range(1, 100001) if (c - 1) % 3 != 0]


def test_params_count_as_declared(py_server):
    assert qorxn.walk(address(py_server), "two", 9, 4).tolist() == [4, 9]


@pytest.mark.parametrize("name, text", [
    ("refuses", "refuses: ValueError: no such thing"),
    ("notCrefs", "notCrefs: "),
])
def test_a_factory_that_fails_gives_an_error_reply(py_server, name, text):
    with pytest.raises(qorxn.ServerError) as caught:
        qorxn.walk(address(py_server), name)
    assert text in str(caught.value)
    assert caught.value.server == address(py_server)
    # The connection after it is served as ever.
    assert qorxn.walk(address(py_server), "evens", 1, 4).tolist() == [2, 4]


def test_a_failure_is_told_by_its_kind_not_its_words(py_server):
    with pytest.raises(qorxn.ServerError) as caught:
        qorxn.walk(address(py_server), "sayTimedOut")
    assert not isinstance(caught.value, qorxn.TimeoutError)
    assert "Connection timed out on the disk" in str(caught.value)


def test_walks_on_several_threads_at_once(py_server):
    results = {}

    def walk(i):
        results[i] = qorxn.walk([address(py_server)] * 2, "evens", 1, 400000, split=True, ordered=True)

    threads = [threading.Thread(target=walk, args=(i,)) for i in builtins.range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    expected = np.arange(2, 400001, 2, dtype=np.int32)
    assert sorted(results) == [0, 1, 2, 3]
    for crefs in results.values():
        assert np.array_equal(crefs, expected)


def test_a_name_is_registered_once(py_server):
    with pytest.raises(ValueError):
        py_server.enumerator("evens")(lambda a, b: [])


def test_a_second_server_is_refused(py_server):
    with pytest.raises(RuntimeError):
        qorxn.Server()
