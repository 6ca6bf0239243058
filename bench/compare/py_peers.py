#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Python's columns of the comparison: configparser and subprocess.run.

Prints the same result line as the C++ column programs.

Usage: py_peers.py conf load|save FILE SECTIONS REPS [TARGET]
       py_peers.py proc spawn RUNS BUDGET_MS TOUCH | capture|both BLAST BYTES | many CHILDREN SIZE
"""
import asyncio
import configparser
import os
import subprocess
import sys
import time

KEYS = ["name", "path", "timeout", "retries", "owner", "mode", "log_level", "description"]


def new_parser():
    # Raw values and case kept, as the store keeps them.
    parser = configparser.ConfigParser(interpolation=None, strict=True)
    parser.optionxform = str
    return parser


def look_up_every_key(parser, sections):
    found = size = 0
    for i in range(sections):
        section = "section-%06d" % i
        for key in KEYS:
            value = parser.get(section, key, raw=True, fallback=None)
            if value is not None:
                found += 1
                size += len(value)
    return found, size


def save(parser, path):
    temporary = path + ".tmp"
    with open(temporary, "w", newline="\n") as out:
        parser.write(out, space_around_delimiters=False)
        out.flush()
        os.fsync(out.fileno())
    os.replace(temporary, path)


def conf(argv):
    measure, path, sections, reps = argv[0], argv[1], int(argv[2]), int(argv[3])
    target = argv[4] if len(argv) > 4 else path + ".saved"
    if measure == "save":
        open(target, "a").close()
    total = 0
    for _ in range(reps):
        parser = new_parser()
        if measure == "load":
            start = time.monotonic_ns()
            with open(path, encoding="latin-1") as text:
                parser.read_file(text)
            found, size = look_up_every_key(parser, sections)
            total += time.monotonic_ns() - start
        else:
            with open(path, encoding="latin-1") as text:
                parser.read_file(text)
            start = time.monotonic_ns()
            save(parser, target)
            total += time.monotonic_ns() - start
            found, size = look_up_every_key(parser, sections)
    if measure == "save":
        os.unlink(target)
    print("ns=%d sections=%d keys=%d bytes=%d" % (total // reps, len(parser.sections()), found, size))


def touch_memory(size):
    block = bytearray(size)
    for offset in range(0, size, 4096):
        block[offset] = 1
    return block


def run_true():
    subprocess.run(["/bin/true"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)


def time_true_runs(runs_max, budget):
    run_true()
    runs = elapsed = 0
    start = time.monotonic_ns()
    while runs < runs_max and elapsed < budget:
        run_true()
        runs += 1
        elapsed = time.monotonic_ns() - start
    return elapsed // runs, runs


async def capture_many(children, size):
    async def one():
        child = await asyncio.create_subprocess_exec(
            "/usr/bin/head", "-c", size, "/dev/zero", stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        out, _ = await child.communicate()
        if child.returncode != 0:
            raise RuntimeError("head failed")
        return len(out)
    return sum(await asyncio.gather(*(one() for _ in range(children))))


def proc(argv):
    measure = argv[0]
    if measure == "many":
        start = time.monotonic_ns()
        total = asyncio.run(capture_many(int(argv[1]), argv[2]))
        print("ns=%d out=%d" % (time.monotonic_ns() - start, total))
        return
    if measure == "spawn":
        runs_max, budget = int(argv[1]), int(argv[2]) * 1000000
        touch = int(argv[3]) if len(argv) > 3 else 0
        slim, runs = time_true_runs(runs_max, budget)
        if not touch:
            print("ns=%d runs=%d" % (slim, runs))
            return
        # As in the C++ columns: the slim figure of the same process is the
        # fat one's reference.
        fat = touch_memory(touch)
        per_run, runs = time_true_runs(runs_max, budget)
        del fat
        print("ns=%d runs=%d slim_ns=%d" % (per_run, runs, slim))
        return
    if measure not in ("capture", "both"):
        print("unsupported")
        return
    writer, size = argv[1], argv[2]
    both = measure == "both"
    start = time.monotonic_ns()
    done = subprocess.run([writer, "text", size] + ([size] if both else []),
                          stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE if both else subprocess.DEVNULL, check=True)
    elapsed = time.monotonic_ns() - start
    print("ns=%d out=%d err=%d" % (elapsed, len(done.stdout), len(done.stderr or b"")))


def main():
    if sys.argv[1] == "conf":
        conf(sys.argv[2:])
    else:
        proc(sys.argv[2:])


if __name__ == "__main__":
    main()
