#!/usr/bin/env python3
"""The one table bench/run-all.sh prints at its end.

When the environment variable BENCH_TABLE names a file, each benchmark
script appends one line per measured work to it: eight fields separated by
tabs,

    work, ours, ours peak, reference, reference peak, ratio, target, met

where met is "yes" or "no" and "—" stands in a field that has no meaning
(no reference tool, no target). Scripts in Python call add(); others may
write the line themselves.

    python3 bench/bench_table.py FILE     prints the lines as a Markdown table
"""
import os
import sys

NONE = "—"
HEADER = ("work", "ours", "ours peak", "reference", "reference peak", "ratio", "target", "met")


def mib(value):
    """A peak in MiB as a field; None gives the empty mark."""
    return NONE if value is None else "%.1f MiB" % value


def _field(value):
    if value is None or value == "":
        return NONE
    if isinstance(value, bool):
        return "yes" if value else "no"
    if isinstance(value, float):
        return "%.2f" % value
    return " ".join(str(value).split())  # no tab or line break inside a field


def add(work, ours, ours_peak=NONE, reference=NONE, reference_peak=NONE, ratio=None, target=None, met=None):
    """Appends one row when BENCH_TABLE is set; ratio is a number, met a
    bool (None where no target applies)."""
    path = os.environ.get("BENCH_TABLE")
    if not path:
        return
    fields = [work, ours, ours_peak, reference, reference_peak, ratio, target, met]
    with open(path, "a", encoding="utf-8") as f:
        f.write("\t".join(_field(v) for v in fields) + "\n")


def markdown(path):
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            if len(fields) != len(HEADER):
                fields = (fields + [NONE] * len(HEADER))[: len(HEADER)]
            rows.append(fields)
    cell = lambda text: text.replace("|", "\\|")
    out = ["| " + " | ".join(HEADER) + " |", "|" + "---|" * len(HEADER)]
    for fields in rows:
        out.append("| " + " | ".join(cell(v) for v in fields) + " |")
    return "\n".join(out)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: bench_table.py FILE")
    print(markdown(sys.argv[1]))
