# SPDX-License-Identifier: Apache-2.0
"""kova-conf against `git config --file` and crudini on a commented 1,000-key file.

Each column runs as whole processes, one run after another, timed by
compare_time_command; columns are interleaved round by round and each works
on its own copy of the file. Used by bench/run; also runs on its own:

  bench/compare/tool_compare.py TIME_COMMAND KOVA_CONF [PACKAGED_KOVA_CONF LIBDIR] [--quick]

PACKAGED_KOVA_CONF is the tool as the Debian package builds it (linked to
libkovautils.so.1 and the shared C++ runtime), installed in a staging tree
whose libkovautils.so.1 lies in LIBDIR: it runs with LD_LIBRARY_PATH=LIBDIR
and has a column and target rows of its own. bench/run --baseline adds a
second such build, from another source tree, in the column BASELINE.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

SECTIONS = 10
KEYS_PER_SECTION = 100
SECTION, KEY = "sec5", "key50"
VALUE = "value-5-50"
BOUND = 1.0  # at most this times git config


def write_file(path):
    """10 sections of 100 keys, a comment every ten keys: read alike by all three."""
    lines = ["# generated for the command-line comparison"]
    for s in range(SECTIONS):
        lines += ["", "# section %d" % s, "[sec%d]" % s]
        for k in range(KEYS_PER_SECTION):
            if k % 10 == 0:
                lines.append("# keys %d to %d" % (k, k + 9))
            lines.append("key%d = value-%d-%d" % (k, s, k))
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")


PACKAGED = "kova-conf (packaged)"
BASELINE = "kova-conf (packaged, baseline)"


def columns(kova_conf, packaged):
    """name -> (get command, set command), with FILE for the file."""
    found = {}
    for name, tool in [("kova-conf", kova_conf)] + [(name, packaged[name][0]) for name in packaged]:
        found[name] = ([tool, "get", "FILE", SECTION, KEY],
                       [tool, "set", "FILE", SECTION, KEY, "v%i"])
    git = shutil.which("git")
    if git:
        found["git config --file"] = (
            [git, "config", "--file", "FILE", "%s.%s" % (SECTION, KEY)],
            [git, "config", "--file", "FILE", "%s.%s" % (SECTION, KEY), "v%i"])
    crudini = shutil.which("crudini")
    if crudini:
        found["crudini"] = (
            [crudini, "--get", "FILE", SECTION, KEY],
            [crudini, "--set", "FILE", SECTION, KEY, "v%i"])
    return found


LAYERED = "bench/bench.conf"


def write_layers(work, original):
    """The layered configuration LAYERED over two roots: the generated file as
    the main file of the lower root, a drop-in in each root."""
    roots = [os.path.join(work, "etc"), os.path.join(work, "usr")]
    for root in roots:
        os.makedirs(os.path.join(root, LAYERED + ".d"))
    shutil.copyfile(original, os.path.join(roots[1], LAYERED))
    with open(os.path.join(roots[0], LAYERED + ".d", "10-local.conf"), "w") as out:
        out.write("[sec5]\nkey51 = local\n")
    with open(os.path.join(roots[1], LAYERED + ".d", "20-vendor.conf"), "w") as out:
        out.write("[sec9]\nkey1 = vendor\n")
    return roots


def layered_commands(tool, roots):
    """The commands of the layered rows: measure -> command."""
    options = ["--layered"] + [word for root in roots for word in ("--root", root)]
    return {"get --layered": [tool, "get"] + options + [LAYERED, SECTION, KEY],
            "get --show-origin": [tool, "get", "--show-origin", "FILE", SECTION, KEY],
            "cat-config": [tool, "cat-config"] + options[1:] + [LAYERED]}


def with_file(command, path):
    return [path if word == "FILE" else word for word in command]


def environment(name, packaged):
    """A packaged tool finds its libkovautils.so.1 in its staging tree."""
    if name not in packaged:
        return None
    env = dict(os.environ)
    env["LD_LIBRARY_PATH"] = packaged[name][1]
    return env


def check_agreement(kova_conf, cols, work, failures, packaged):
    """Every column reads the same value, and every column's set reads back."""
    original = os.path.join(work, "original.conf")
    for name, (get, set_) in cols.items():
        path = os.path.join(work, "agree.conf")
        shutil.copyfile(original, path)
        env = environment(name, packaged)
        got = subprocess.run(with_file(get, path), stdout=subprocess.PIPE, text=True,
                             env=env).stdout
        if got.strip() != VALUE:
            failures.append("%s get printed %r, not %r" % (name, got.strip(), VALUE))
        changed = [word.replace("%i", "7") for word in with_file(set_, path)]
        subprocess.run(changed, check=True, env=env)
        after = subprocess.run([kova_conf, "get", path, SECTION, KEY], stdout=subprocess.PIPE,
                               text=True).stdout
        if after.strip() != "v7":
            failures.append("%s set: the file then gives %r" % (name, after.strip()))
        with open(path) as text:
            if "# keys 50 to 59" not in text.read():
                failures.append("%s set dropped the comments" % name)


def compare(time_command, kova_conf, quick=False, rounds=None, packaged=None):
    """Returns (markdown lines, failures). packaged: {column: (tool, LIBDIR)}."""
    packaged = packaged or {}
    rounds = rounds or (3 if quick else 5)
    reps = 20 if quick else 200
    failures = []
    work = tempfile.mkdtemp(prefix="kova-tool-compare-")
    try:
        original = os.path.join(work, "original.conf")
        write_file(original)
        cols = columns(kova_conf, packaged)
        check_agreement(kova_conf, cols, work, failures, packaged)
        roots = write_layers(work, original)
        runs = [(measure, name, commands[index]) for measure, index in (("get", 0), ("set", 1))
                for name, commands in cols.items()]
        # The baseline build may predate these commands.
        runs += [(measure, name, command) for name in cols
                 if name.startswith("kova-conf") and name != BASELINE
                 for measure, command in layered_commands(cols[name][0][0], roots).items()]
        samples = {}
        for _ in range(rounds):
            for measure, name, command in runs:
                path = os.path.join(work, "%s-%s.conf" % (measure.split()[0], name.replace(" ", "_")))
                shutil.copyfile(original, path)
                done = subprocess.run([time_command, str(reps)] + with_file(command, path),
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                      env=environment(name, packaged))
                if done.returncode != 0:
                    failures.append("%s %s failed: %s" % (name, measure, done.stderr.strip()))
                    continue
                ns = int(done.stdout.split("ns=")[1])
                samples.setdefault((measure, name), []).append(ns)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    def median(measure, name):
        runs = samples.get((measure, name))
        return statistics.median(runs) if runs else None

    names = list(cols)
    lines = ["Whole runs of each program on a commented file of %d sections of %d keys "
             "(%d runs a round, medians of %d rounds); ratios to `git config --file` (its get "
             "for the rows of kova-conf alone: `get --layered` of that file as the main file of "
             "the lower of two roots with a drop-in in each, `cat-config` of it)."
             % (SECTIONS, KEYS_PER_SECTION, reps, rounds), "",
             "| measure | " + " | ".join(names) + " |",
             "|---|" + "---|" * len(names)]
    verdicts = []
    for measure in ("get", "set", "get --layered", "get --show-origin", "cat-config"):
        git = median(measure.split()[0] if measure != "cat-config" else "get", "git config --file")
        cells = []
        for name in names:
            value = median(measure, name)
            if value is None:
                cells.append("n/a")
            elif git:
                cells.append("%.2f ms (%.2f x)" % (value / 1e6, value / git))
            else:
                cells.append("%.2f ms" % (value / 1e6))
        lines.append("| %s | %s |" % (measure, " | ".join(cells)))
        if measure not in ("get", "set"):
            continue
        for tool in [name for name in names if name.startswith("kova-conf") and name != BASELINE]:
            kova = median(measure, tool)
            if kova is None or git is None:
                verdicts.append("| %s %s | <= %.1f x git | n/a | not judged (no git) |"
                                % (tool, measure, BOUND))
                continue
            ratio = kova / git
            verdict = "quick: not judged" if quick else ("met" if ratio <= BOUND else "MISSED")
            verdicts.append("| %s %s | <= %.1f x git | %.2f x | %s |"
                            % (tool, measure, BOUND, ratio, verdict))
            if not quick and ratio > BOUND:
                failures.append("%s %s is %.2f x git config, over %.1f x" % (tool, measure, ratio, BOUND))
    missing = [peer for peer in ("git config --file", "crudini") if peer not in cols]
    lines += ["", "| target | bound | ratio | verdict |", "|---|---|---|---|"] + verdicts
    if missing:
        lines += ["", "Skipped (not installed): " + ", ".join(missing) + "."]
    return lines, failures


def main():
    args = [arg for arg in sys.argv[1:] if arg != "--quick"]
    if len(args) not in (2, 4):
        sys.exit(__doc__)
    packaged = {PACKAGED: (args[2], args[3])} if len(args) == 4 else {}
    lines, failures = compare(args[0], args[1], quick="--quick" in sys.argv, packaged=packaged)
    print("\n".join(lines))
    for failure in failures:
        print("problem: " + failure, file=sys.stderr)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
