#!/usr/bin/python3
"""qorxn.walk against the C++ bulk walk, in the same process and run.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_walk.py [--bin build/bin] [--crefs N] [--rounds R]

Starts one xnserve (one serving thread) on a free loopback port and walks
`range 1 N` at batch 10000, round after round, alternately through
qorxn.walk (a numpy array of the whole set) and through qorxn._core._bench_walk
(the library's fillCrefs loop, no Python in it, every batch into the same
buffer). The best round of each counts; the target is qorxn.walk at 0.8x the
C++ rate or more. For scale, a third line gives the C++ walk that gathers
the whole set into one std::vector, as qorxn.walk gathers it into one array.
"""

import argparse
import os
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
        best_cpp = best_py = best_collect = float("inf")
        for _ in range(args.rounds):
            count, seconds = qorxn._core._bench_walk(address, "range", [1, args.crefs], args.batch, args.pipeline, False)
            if count != args.crefs:
                sys.exit("the C++ walk gave %d crefs" % count)
            best_cpp = min(best_cpp, seconds)
            count, seconds = qorxn._core._bench_walk(address, "range", [1, args.crefs], args.batch, args.pipeline, True)
            best_collect = min(best_collect, seconds)
            started = time.perf_counter()
            crefs = qorxn.walk(address, "range", 1, args.crefs, batch=args.batch, pipeline=args.pipeline)
            best_py = min(best_py, time.perf_counter() - started)
            if len(crefs) != args.crefs:
                sys.exit("qorxn.walk gave %d crefs" % len(crefs))
            del crefs
    finally:
        server.terminate()
        server.wait()
    ratio = best_cpp / best_py
    print("  C++ bulk walk, batch %5d:  %.1f Mcrefs/s" % (args.batch, args.crefs / best_cpp / 1e6))
    print("  qorxn.walk, batch %5d:  %.3fx C++ bulk walk (>= 0.8)  %s"
          % (args.batch, ratio, "met" if ratio >= 0.8 else "NOT MET"))
    print("  qorxn.walk, batch %5d:  %.3fx C++ walk gathering the set in a std::vector"
          % (args.batch, best_collect / best_py))
    return 0 if ratio >= 0.8 else 1


if __name__ == "__main__":
    sys.exit(main())
