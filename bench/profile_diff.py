#!/usr/bin/env python3
"""Where the instructions between two callgrind runs of kea-dhcp4 go: the
functions whose own (exclusive) or inclusive cost differs most, per exchange.

  bench/profile_diff.py [--inclusive] [--n 1000] [--top 40] BASE.out OTHER.out

Keep the runs' files with BENCH_KEEP_PROFILES=DIR bench/run.sh (callgrind.KIND);
e.g. callgrind.nohook against callgrind.nulllease shows the hooks framework's
floor, callgrind.nulllease against callgrind.lib the library's own work.
Functions are matched by file:function, so both runs need the same binaries.
"""
import argparse
import re
import subprocess

LINE = re.compile(r"^\s*([\d,]+)\s+\(\s*[\d.]+%\)\s+(\S.*?)\s*(\[[^]]*\])?\s*$")


def costs(path, inclusive):
    # Exclusive is callgrind_annotate's default (3.19 reads "--inclusive=no"
    # as inclusive).
    out = subprocess.run(
        ["callgrind_annotate", "--threshold=100", "--auto=no"] +
        (["--inclusive=yes"] if inclusive else []) + [path],
        check=True, capture_output=True, text=True).stdout
    table, started, total = {}, False, None
    for line in out.splitlines():
        if "file:function" in line:
            started = True
            continue
        m = LINE.match(line)
        if not m:
            continue
        cost = int(m.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = cost
        elif started and cost != total:
            # A dump taken while the server runs charges the whole count to
            # the frames on the stack (main loop): left out.
            table[m.group(2)] = table.get(m.group(2), 0) + cost
    return table


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("other")
    ap.add_argument("--inclusive", action="store_true")
    ap.add_argument("--n", type=int, default=1000, help="exchanges per run")
    ap.add_argument("--n-other", type=int, help="OTHER's exchanges (or packets) when they "
                    "differ from BASE's, as in two saturated runs (default --n)")
    ap.add_argument("--top", type=int, default=40)
    a = ap.parse_args()
    base, other = costs(a.base, a.inclusive), costs(a.other, a.inclusive)
    scale = a.n / (a.n_other or a.n)
    diff = {k: other.get(k, 0) * scale - base.get(k, 0) for k in set(base) | set(other)}
    rows = sorted(diff.items(), key=lambda kv: -abs(kv[1]))[:a.top]
    kind = "inclusive" if a.inclusive else "exclusive"
    print("%s instructions per exchange, %s minus %s" % (kind, a.other, a.base))
    if a.n_other:
        print("(per unit: BASE %d, OTHER %d)" % (a.n, a.n_other))
    if not a.inclusive:
        print("(sum of all differences: %.0f)" % (sum(diff.values()) / a.n))
    for name, d in rows:
        print("%10.0f  %s" % (d / a.n, name[:160]))


if __name__ == "__main__":
    main()
