#!/usr/bin/python3
"""qorxn.walk against the C++ bulk walk, in the same process and run.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_walk.py [--bin build/bin] [--crefs N] [--rounds R]

Starts one xnserve (one serving thread) on a free loopback port and walks
`range 1 N` at batch 10000, round after round, alternately through
qorxn.walk (a numpy array of the whole set) and through qorxn._core._bench_walk
(the library's fillCrefs loop, no Python in it, every batch into the same
buffer): the same server, crefs, batch and pipeline. The C++ walk is timed
from its connect to its destroy; qorxn.walk from the Python call to the
array it returns, its thread and the array included. The best round of each
counts; the target is qorxn.walk at 0.8x the C++ rate or more, and the last
line says met or NOT MET (the exit status is 1 then). For scale, a line
gives the C++ walk that gathers the whole set into one std::vector, as
qorxn.walk gathers it into one array.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", default=os.path.join(here, "..", "build", "bin"))
    parser.add_argument("--crefs", type=int, default=2000000)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--batch", type=int, default=10000)
    parser.add_argument("--pipeline", type=int, default=4)
    args = parser.parse_args()

    import qorxn

    server = subprocess.Popen([os.path.join(args.bin, "xnserve"), "--listen", "127.0.0.1:0", "--quiet",
                               "--threads", "1"], stdout=subprocess.PIPE, text=True)
    try:
        line = server.stdout.readline()
        if not line.startswith("listening on "):
            sys.exit("xnserve did not start: %r" % line)
        address = line.split()[-1]
        cpp, py, collect = [], [], []

        def cpp_walk(gather):
            count, seconds = qorxn._core._bench_walk(address, "range", [1, args.crefs], args.batch, args.pipeline,
                                                     gather)
            if count != args.crefs:
                sys.exit("the C++ walk gave %d crefs" % count)
            return seconds

        def py_walk():
            started = time.perf_counter()
            crefs = qorxn.walk(address, "range", 1, args.crefs, batch=args.batch, pipeline=args.pipeline)
            seconds = time.perf_counter() - started
            if len(crefs) != args.crefs:
                sys.exit("qorxn.walk gave %d crefs" % len(crefs))
            return seconds

        # The two sides take turns going first, and nothing else runs between
        # them: what one leaves in the allocator or the caches is left to the
        # other as often. The walk that gathers into a std::vector frees large
        # blocks the next walk would reuse, so it runs apart, afterwards.
        for i in range(args.rounds):
            if i % 2 == 0:
                cpp.append(cpp_walk(False))
                py.append(py_walk())
            else:
                py.append(py_walk())
                cpp.append(cpp_walk(False))
        for _ in range(args.rounds):
            collect.append(cpp_walk(True))
    finally:
        server.terminate()
        server.wait()
    ratio = min(cpp) / min(py)
    median_ratio = statistics.median(cpp) / statistics.median(py)
    print("  C++ bulk walk, batch %5d:  %.1f Mcrefs/s (median %.1f)"
          % (args.batch, args.crefs / min(cpp) / 1e6, args.crefs / statistics.median(cpp) / 1e6))
    print("  qorxn.walk, batch %5d:  %.1f Mcrefs/s (median %.1f)"
          % (args.batch, args.crefs / min(py) / 1e6, args.crefs / statistics.median(py) / 1e6))
    print("  qorxn.walk, batch %5d:  %.3fx C++ walk gathering the set in a std::vector"
          % (args.batch, min(collect) / min(py)))
    print("  target: qorxn.walk >= 0.8x the C++ bulk walk, best of %d rounds each: %.3fx (medians %.3fx)  %s"
          % (args.rounds, ratio, median_ratio, "met" if ratio >= 0.8 else "NOT MET"))
    return 0 if ratio >= 0.8 else 1


if __name__ == "__main__":
    sys.exit(main())
