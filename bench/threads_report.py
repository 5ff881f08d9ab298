#!/usr/bin/python3
"""The "threads" part of bench/run.sh as markdown (bench/THREADS.md):

  threads_report.py RESULTS KEA_VERSION ROUNDS CLIENTS SECONDS CORES

RESULTS holds threads_KIND_MT, one perfdhcp rate (DORA/s) per round
(bench/threads-results holds the last run's).
"""
import statistics
import sys

results, kea, rounds, clients, seconds, cores = sys.argv[1:7]
KINDS = [("nohook", "Kea alone"),
         ("mtlib", "libdhcp_qevlease_mt.so, callouts mode"),
         ("mtres", "libdhcp_qevlease_mt.so, reservations mode")]


def rates(kind, mt):
    try:
        with open(f"{results}/threads_{kind}_{mt}") as f:
            return [float(line) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def median(values):
    return statistics.median(values) if values else float("nan")


med = {(k, mt): median(rates(k, mt)) for k, _ in KINDS for mt in ("on", "off")}
print("# Throughput with Kea's multi-threading on and off\n")
print("Written by `PARTS=threads bench/run.sh` (bench/threads_report.py); all "
      "figures come from one run, its rounds interleaved: Kea alone, the "
      "variant in the callouts mode, the variant in the reservations mode, "
      "each with multi-threading on and off, then the next round.\n")
print(f"Kea {kea}, {cores} cores shared by kea-dhcp4 and perfdhcp (neither "
      f"pinned), perfdhcp flooding for {seconds} s with {clients} clients, "
      f"{rounds} rounds; multi-threading on: `thread-pool-size` 2, "
      "`packet-queue-size` 64; memfile leases not persisted.\n")
print("| configuration | multi-threading | DORA/s per round | median | of Kea alone, same mode |")
print("|---|---|---|---|---|")
for kind, label in KINDS:
    for mt in ("on", "off"):
        values = rates(kind, mt)
        base = med[("nohook", mt)]
        ratio = med[(kind, mt)] / base * 100 if base == base and base else float("nan")
        print(f"| {label} | {mt} | {', '.join(f'{v:.0f}' for v in values)} | "
              f"{med[(kind, mt)]:.0f} | {ratio:.1f} % |")
print()
print("| ratio of medians | value |")
print("|---|---|")
for kind, label in KINDS:
    on, off = med[(kind, "on")], med[(kind, "off")]
    print(f"| {label}: multi-threading on / off | {on / off:.2f} |")
spread = max(((max(v) - min(v)) / statistics.median(v) * 100
              for v in (rates(k, mt) for k, _ in KINDS for mt in ("on", "off")) if v),
             default=float("nan"))
print(f"\nRound-to-round spread in this run: up to {spread:.0f} % of a median "
      "(highest minus lowest round); a difference between two medians smaller "
      "than that is not shown by this run.")
goal = all(med[(k, "on")] >= 0.95 * med[("nohook", "on")] for k in ("mtlib", "mtres"))
print(f"\nGoal, the variant in either mode at least 95 % of Kea alone with "
      f"multi-threading on: {'met' if goal else 'not met'} in this run.\n")
print("What this machine cannot show: with 2 cores the packet threads, Kea's "
      "main thread (receiving) and perfdhcp compete for the same two cores, so "
      "multi-threading cannot scale here and its gain or loss mostly measures "
      "that contention; on a server with more cores than threads the "
      "multi-threaded rate rises with the thread count and the hook's share "
      "per exchange (callgrind, bench/BENCHMARKS.md) decides how close the "
      "variant stays to Kea alone. Lock contention inside the library (the "
      "debug log's lock, off in these runs) and in Kea's lease back end at "
      "8 or 16 threads is not measured. Rates vary from run to run on "
      "these shared machines by up to a third: compare the ratios within "
      "one run, not absolute figures across runs.")
