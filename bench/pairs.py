"""Whole processes timed beside their reference in interleaved runs.

Each round runs every command once, in an order that rotates from round to
round (with two commands: who goes first alternates), so that a drift of the
machine's speed reaches both sides of a ratio alike; ratios are taken within
a round and their median is quoted. Peaks come from /usr/bin/time, which
starts the command from its own small process (a child's peak counts the
memory of the process that forked it).

    import pairs
    seconds, peak_kib, stdout = pairs.run(command)
    rounds = pairs.interleaved({"ours": f, "ref": g}, count)   # f, g: () -> result
    pairs.median_ratio(rounds, lambda r: r["ref"][0] / r["ours"][0])
    pairs.settle(path, ...)   # before a run: its last output gone, the disk done with it
"""
import os
import shutil
import statistics
import subprocess
import tempfile
import time

TIME_TOOL = "/usr/bin/time"


def run(command, env=None, capture=False, out=None):
    """Runs the command to its end: (wall seconds, peak resident KiB, its
    standard output when captured, else ""). `out` names a file that the
    command writes and is removed first, so that each run writes it anew.
    A failing command raises CalledProcessError."""
    if out is not None and os.path.exists(out):
        os.remove(out)
    with tempfile.NamedTemporaryFile(prefix="vtupd-bench-peak-") as peak_file:
        start = time.monotonic()
        proc = subprocess.run([TIME_TOOL, "-f", "%M", "-o", peak_file.name] + list(command), env=env,
                              stdout=subprocess.PIPE if capture else subprocess.DEVNULL, text=capture)
        seconds = time.monotonic() - start
        if proc.returncode != 0:
            raise subprocess.CalledProcessError(proc.returncode, command)
        with open(peak_file.name) as f:
            peak_kib = int(f.read().split()[-1])
    return seconds, peak_kib, proc.stdout if capture else ""


def settle(*paths):
    """Removes what a side's last run wrote (files or trees) and lets the disk
    finish with it: writing back or discarding a large output would
    otherwise land in whichever run comes next."""
    for path in paths:
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path, ignore_errors=True)
        elif os.path.lexists(path):
            os.remove(path)
    os.sync()
    time.sleep(1)


def interleaved(runners, rounds):
    """Calls each runner (name -> function without arguments) once per
    round, the order rotating by one each round; returns one dict per
    round, name -> what the runner returned."""
    names = list(runners)
    results = []
    for i in range(rounds):
        shift = i % len(names)
        got = {}
        for name in names[shift:] + names[:shift]:
            got[name] = runners[name]()
        results.append(got)
    return results


def ratios(rounds, ratio):
    """The per-round values of ratio(round)."""
    return [ratio(r) for r in rounds]


def median_ratio(rounds, ratio):
    """(median, lowest, highest) of ratio(round) over the rounds."""
    values = ratios(rounds, ratio)
    return statistics.median(values), min(values), max(values)


def median_of(rounds, value):
    return statistics.median(value(r) for r in rounds)


def peak_of(rounds, value):
    return max(value(r) for r in rounds)
