#!/usr/bin/env python3
"""Where a saturated kea-dhcp4's CPU time goes, one configuration against
another: the libraries (dso) and functions whose cpu-clock samples per
completed exchange differ most, in microseconds per exchange.

  bench/perf_diff.py [--top 30] [--seconds 4] BASE OTHER

BASE and OTHER name the files `PARTS=profile bench/run.sh` keeps in
bench/profile-results: perf_KIND_THREADS.sym (perf report --sort dso,sym),
.dso (--sort dso) and .run (the run's "DORA/s offered sent received").
Samples are one per 100 us of CPU on any of the server's threads, taken for
--seconds in the middle of the run.
"""
import argparse
import re

ROW = re.compile(r"^\s+[\d.]+%\s+(\d+)\s+(\S+)\s*(?:\[[.k]\]\s+(.*?))?\s*$")
SAMPLE_US = 100.0


def load(prefix, kind):
    table = {}
    for line in open(f"{prefix}.{kind}"):
        m = ROW.match(line)
        if m:
            key = m.group(2) if kind == "dso" else f"{m.group(2)}: {m.group(3)}"
            table[key] = table.get(key, 0) + int(m.group(1))
    return table


def exchanges(prefix, seconds):
    done, offered, sent, answered = (float(x) for x in open(f"{prefix}.run").read().split()[:4])
    return done * seconds, answered / (sent / seconds * seconds) if sent else 0.0, done


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("base")
    ap.add_argument("other")
    ap.add_argument("--top", type=int, default=30)
    ap.add_argument("--seconds", type=float, default=4.0)
    a = ap.parse_args()
    nb, _, rb = exchanges(a.base, a.seconds)
    no, _, ro = exchanges(a.other, a.seconds)
    print(f"{a.base}: {rb:.0f} DORA/s; {a.other}: {ro:.0f} DORA/s")
    for kind in ("dso", "sym"):
        base, other = load(a.base, kind), load(a.other, kind)
        tb, to = sum(base.values()), sum(other.values())
        print(f"\nCPU per completed exchange, us ({'library' if kind == 'dso' else 'function'}): "
              f"base {tb * SAMPLE_US / nb:.1f}, other {to * SAMPLE_US / no:.1f}, "
              f"difference {to * SAMPLE_US / no - tb * SAMPLE_US / nb:+.1f}")
        diff = {k: other.get(k, 0) * SAMPLE_US / no - base.get(k, 0) * SAMPLE_US / nb
                for k in set(base) | set(other)}
        rows = sorted(diff.items(), key=lambda kv: -abs(kv[1]))[:a.top]
        for name, d in rows:
            print(f"{d:+8.2f}  {base.get(name, 0) * SAMPLE_US / nb:7.2f} -> "
                  f"{other.get(name, 0) * SAMPLE_US / no:7.2f}  {name[:120]}")


if __name__ == "__main__":
    main()
