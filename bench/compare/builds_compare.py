#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Compares the capture rows of several builds of the library, interleaved.

Each build is a bench build directory (cmake --preset bench -B DIR, then
cmake --build DIR --target proc_kova proc_peers compare_launch kova-child)
of a tree that differs in one piece, say a tree with a piece of machinery
left out. Every round runs every build's proc_kova and the posix_spawn
floor of the first build, in a different order each round, and the table
gives the median speed of each build as a ratio to the floor's, as the
capture rows of bench/run --only proc do.

  bench/compare/builds_compare.py with=build/bench without=/tmp/other/build
  bench/compare/builds_compare.py --cores 0,1 with=... without=...
  bench/compare/builds_compare.py --measures spawn,fat,threads,capture,both new=... old=...

The spawn, fat (the caller touched 4 GiB) and threads (8 threads) measures
start /bin/true, as the rows of bench/run do.
"""
import argparse
import statistics
import subprocess

MIB = 1024 * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("builds", nargs="+", help="NAME=BUILD_DIR")
    parser.add_argument("--cores", help="run every column under taskset -c CORES")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--idle-rounds", type=int, default=3)
    parser.add_argument("--idle-ms", type=int, default=20000)
    parser.add_argument("--measures", default="capture,both,idle,cat")
    args = parser.parse_args()
    builds = [item.split("=", 1) for item in args.builds]
    first = builds[0][1]
    launch = first + "/bench/compare/compare_launch"
    writer = first + "/tests/children/kova-child"
    columns = [(name, [path + "/bench/compare/proc_kova"]) for name, path in builds]
    columns.append(("floor", [first + "/bench/compare/proc_peers", "posix_spawn"]))
    every = {
        "capture": (["capture", writer, str(256 * MIB)], args.rounds),
        "both": (["both", writer, str(64 * MIB)], args.rounds),
        "cat": (["cat", "/bin/cat", str(64 * MIB)], args.rounds),
        "idle": (["idle", str(args.idle_ms), writer, str(256 * MIB)], args.idle_rounds),
        "spawn": (["spawn", "3000", "1500", "0"], args.rounds),
        "fat": (["spawn", "500", "2500", str(4096 * MIB)], args.rounds),
        "threads": (["threads", "8", "500"], args.rounds),
    }
    measures = [(name, every[name]) for name in args.measures.split(",")]
    prefix = ["taskset", "-c", args.cores] if args.cores else []
    times = {}
    for index in range(max(rounds for _, (_, rounds) in measures)):
        for label, (arguments, rounds) in measures:
            if index >= rounds:
                continue
            shift = index % len(columns)
            for name, command in columns[shift:] + columns[:shift]:
                done = subprocess.run(prefix + [launch] + command + arguments,
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                fields = dict(word.split("=", 1) for word in done.stdout.split() if "=" in word)
                if done.returncode != 0 or "ns" not in fields:
                    raise SystemExit("%s %s failed: %s" % (name, label, done.stderr[-500:]))
                times.setdefault((label, name), []).append(int(fields["ns"]))
    print("| measure | " + " | ".join(name for name, _ in columns) + " |")
    print("|---" * (len(columns) + 1) + "|")
    for label, _ in measures:
        floor = statistics.median(times[(label, "floor")])
        print("| %s | " % label + " | ".join(
            "%.2f x" % (floor / statistics.median(times[(label, name)])) for name, _ in columns) + " |")


if __name__ == "__main__":
    main()
