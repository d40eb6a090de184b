#!/usr/bin/env python3
"""Times whole processes in turn (A B, B A, A B ...) and reports medians of per-round figures.

A machine whose speed drifts (other work, frequency changes) moves both commands of one round
alike, so a ratio taken round by round holds where a ratio of two medians taken over separate
blocks of runs does not. Each command is one string, split as a shell splits words (no shell
runs it); its output goes to /dev/null.

  paired_runs.py ratio RUNS 'A' 'B'
      A against B: the median of A/B per round (wall and CPU time), and each one's medians.
  paired_runs.py exchange RUNS N 'A' 'B' 'REFERENCE'
      A sends N more requests than B, in one process each: (A - B) / N per round is one exchange
      of a running client; printed with the reference's median and the median of the per-round
      ratio exchange / reference.

Every command runs WARMUP times first (default 3, from the environment variable of that name).
"""

import os
import shlex
import statistics
import sys
import time


def run_once(argv):
    """Wall and CPU (user + system) seconds of one run of `argv`."""
    null = os.open(os.devnull, os.O_RDWR)
    try:
        actions = [(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1)]
        start = time.perf_counter()
        pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=actions)
        _, status, usage = os.wait4(pid, 0)
        wall = time.perf_counter() - start
    finally:
        os.close(null)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 0:
        sys.exit(f"paired_runs: {shlex.join(argv)} failed ({status})")
    return wall, usage.ru_utime + usage.ru_stime


def rounds(commands, count):
    """`count` rounds of every command in turn, after the warm-up runs; each round's figures in
    the order of `commands`. Every other round runs them in the reverse order, so that neither
    side always comes first (and always finds the caches as the other left them)."""
    warmup = int(os.environ.get("WARMUP", "3"))
    for _ in range(warmup):
        for argv in commands:
            run_once(argv)
    results = []
    for index in range(count):
        order = range(len(commands)) if index % 2 == 0 else reversed(range(len(commands)))
        figures = {i: run_once(commands[i]) for i in order}
        results.append([figures[i] for i in range(len(commands))])
    return results


def spread(values, scale=1.0, digits=3):
    values = sorted(v * scale for v in values)
    return f"median {statistics.median(values):.{digits}f} (min {values[0]:.{digits}f}, max {values[-1]:.{digits}f})"


def load():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def ratio(runs, a, b):
    data = rounds([a, b], runs)
    print(f"{runs} rounds, {load()}")
    for name, argv, index in (("A", a, 0), ("B", b, 1)):
        print(f"{name}: {shlex.join(argv)}")
        print(f"   wall ms {spread([r[index][0] for r in data], 1e3)}; cpu ms {spread([r[index][1] for r in data], 1e3)}")
    print(f"A/B wall {spread([r[0][0] / r[1][0] for r in data], digits=2)}")
    cpu = [r[0][1] / r[1][1] for r in data if r[1][1] > 0]
    if cpu:
        print(f"A/B cpu  {spread(cpu, digits=2)}")


def exchange(runs, n, a, b, reference):
    data = rounds([a, b, reference], runs)
    one = [(r[0][0] - r[1][0]) / n for r in data]
    print(f"{runs} rounds of {n + 1} requests less 1, {load()}")
    print(f"one exchange of a running client: wall µs {spread(one, 1e6, 0)}")
    print(f"{shlex.join(reference)}: wall µs {spread([r[2][0] for r in data], 1e6, 0)}")
    print(f"ratio per round: {spread([o / r[2][0] for o, r in zip(one, data)], digits=2)}")


def main(args):
    if len(args) == 4 and args[0] == "ratio":
        ratio(int(args[1]), shlex.split(args[2]), shlex.split(args[3]))
    elif len(args) == 6 and args[0] == "exchange":
        exchange(int(args[1]), int(args[2]), *(shlex.split(a) for a in args[3:]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
