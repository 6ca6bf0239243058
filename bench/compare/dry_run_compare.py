#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""kova-conf --dry-run against the edit itself and against `diff -u` of the
files before and after it, on a commented 74 KB file and on a 14 MB file,
each edit changing one line (and, for the large file, a --canonical rewrite
that changes nearly every line). Whole runs, medians of several.

  bench/compare/dry_run_compare.py KOVA_CONF [--quick]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time


def write_commented(path, sections, keys, comment_every):
    """A commented file of `sections` sections of `keys` keys each."""
    lines = ["; generated for the dry-run comparison"]
    for s in range(sections):
        lines += ["", "; section %d: what its keys do, as a shipped file explains it" % s,
                  "[section%d]" % s]
        for k in range(keys):
            if k % comment_every == 0:
                lines.append("; key%d sets how the service handles case %d of %d" % (k, k, s))
            lines.append("key%d = value-%d-%d" % (k, s, k))
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


def run_ms(command, runs, ok=(0,)):
    """The median wall time of `runs` whole runs, in milliseconds."""
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        if subprocess.run(command, stdout=subprocess.DEVNULL).returncode not in ok:
            sys.exit("failed: %s" % " ".join(command))
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def measure(kova_conf, work, name, original, edit, runs):
    """One table row: the edit, its dry run and diff -u of before and after."""
    copy = os.path.join(work, "edited.conf")
    shutil.copyfile(original, copy)
    subprocess.run([kova_conf] + [copy if w == "FILE" else w for w in edit], check=True)
    dry = [kova_conf] + [original if w == "FILE" else w for w in edit] + ["--dry-run"]
    printed = subprocess.run(dry, stdout=subprocess.PIPE, check=True).stdout
    expected = subprocess.run(["diff", "-u", original, copy], stdout=subprocess.PIPE).stdout
    same = printed.split(b"\n", 2)[2:] == expected.split(b"\n", 2)[2:]

    def edit_once():
        shutil.copyfile(original, copy)
        start = time.perf_counter()
        subprocess.run([kova_conf] + [copy if w == "FILE" else w for w in edit], check=True)
        return (time.perf_counter() - start) * 1e3

    edit_ms = statistics.median(edit_once() for _ in range(runs))
    return "| %s | %.1f ms | %.1f ms | %.1f ms | %s |" % (
        name, edit_ms, run_ms(dry, runs), run_ms(["diff", "-u", original, copy], runs, ok=(1,)),
        "yes" if same else "no (another minimal diff)")


def main():
    args = [arg for arg in sys.argv[1:] if arg != "--quick"]
    if len(args) != 1:
        sys.exit(__doc__)
    runs = 3 if "--quick" in sys.argv else 11
    work = tempfile.mkdtemp(prefix="kova-dry-run-")
    try:
        small = os.path.join(work, "small.conf")
        write_commented(small, 48, 50, 5)
        large = os.path.join(work, "large.conf")
        write_commented(large, 4000, 133, 10)
        one_line = ["set", "FILE", "section20", "key25", "changed"]
        rows = [measure(args[0], work, "%d KB, one line" % (os.path.getsize(small) // 1024),
                        small, one_line, runs),
                measure(args[0], work, "%d MB, one line" % (os.path.getsize(large) // 2**20),
                        large, ["set", "FILE", "section2000", "key50", "changed"], runs),
                measure(args[0], work, "%d MB, --canonical" % (os.path.getsize(large) // 2**20),
                        large, ["set", "FILE", "section2000", "key50", "changed", "--canonical"],
                        max(3, runs // 3))]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("Whole runs, medians; the dry run prints the diff of the edit.\n")
    print("| file, edit | edit | --dry-run | diff -u | same hunks as diff -u |")
    print("|---|---|---|---|---|")
    print("\n".join(rows))


if __name__ == "__main__":
    main()
