"""Local enumerators and their algebra, against Python sets as the model."""

import builtins
import random

import numpy as np
import pytest

import qorxn


def random_set(rng, span):
    kind = rng.randrange(3)
    if kind == 0:
        first = rng.randrange(-span, span)
        last = first + rng.randrange(-2, span)
        return qorxn.range(first, last), set(builtins.range(first, last + 1))
    values = [rng.randrange(-span, span) for _ in builtins.range(rng.randrange(0, span))]
    if kind == 1:
        return qorxn.array(values), set(values)
    return qorxn.array(np.array(values, dtype=np.int32)), set(values)


def random_expression(rng, depth, span):
    if depth == 0 or rng.random() < 0.3:
        return random_set(rng, span)
    a, sa = random_expression(rng, depth - 1, span)
    b, sb = random_expression(rng, depth - 1, span)
    op = rng.randrange(3)
    if op == 0:
        return a - b, sa - sb
    if op == 1:
        return a & b, sa & sb
    return a | b, sa | sb


@pytest.mark.parametrize("seed", builtins.range(200))
def test_expressions_match_python_sets(seed):
    rng = random.Random(seed)
    e, model = random_expression(rng, 3, 60)
    expected = sorted(model)
    assert list(e) == expected
    arr = e.to_numpy()
    assert arr.dtype == np.int32 and arr.tolist() == expected
    # A description walks afresh each time.
    assert list(e) == expected
    target = rng.randrange(-70, 70)
    assert list(e.skip_to(target)) == [c for c in expected if c >= target]


@pytest.mark.parametrize("seed", builtins.range(50))
def test_iterator_skip_to_moves_forward_from_where_it_stands(seed):
    rng = random.Random(1000 + seed)
    e, model = random_expression(rng, 2, 5000)
    expected = sorted(model)
    it = iter(e)
    got = []
    pos = 0  # index in expected of the next cref the iterator yields
    for _ in builtins.range(20):
        if rng.random() < 0.5:
            c = next(it, None)
            want = expected[pos] if pos < len(expected) else None
            pos += want is not None
        else:
            target = rng.randrange(-5000, 10000)
            c = it.skip_to(target)
            while pos < len(expected) and expected[pos] < target:
                pos += 1
            want = expected[pos] if pos < len(expected) else None
            pos += want is not None
        assert c == want
        got.append(c)
    assert it.to_numpy().tolist() == expected[pos:]


def test_a_large_range_walks_in_chunks():
    e = qorxn.range(1, 1000000) - qorxn.range(10, 999990)
    assert e.to_numpy().tolist() == list(builtins.range(1, 10)) + list(builtins.range(999991, 1000001))


def test_the_range_ends_at_the_largest_cref():
    assert list(qorxn.range(2147483646, 2147483647)) == [2147483646, 2147483647]
    assert list(qorxn.range(5, 4)) == []


def test_array_takes_ints_and_refuses_other_things():
    assert list(qorxn.array(x for x in [5, 2, 5])) == [2, 5]
    assert list(qorxn.array(np.array([9, 1], dtype=np.int64))) == [1, 9]
    with pytest.raises((TypeError, RuntimeError)):
        qorxn.array(["a"])
    with pytest.raises(TypeError):
        qorxn.range(1, 2) - [1]
