#!/usr/bin/python3
"""The "threads" part of bench/run.sh as markdown (bench/THREADS.md):

  threads_report.py RESULTS --kea 2.2.0 --rounds 3 --clients 30000
      --seconds 5 --cores 15 --perfs 4 --counts "off 1 2 4 8"
      --kea-cores "off=0-0 1=0-2 ..." --perf-cores "14 13 12 11" --load "..."

RESULTS holds threads_KIND_THREADS (each round's peak: the run of the rate
ladder that completed the most) and floods_KIND_THREADS (each round's
flood), one line per round: "DORA/s offered sent received", the completed
exchanges per second summed over the perfdhcp processes, the DORA/s offered
in all (0: no rate limit), the DISCOVERs sent and the OFFERs received
(bench/threads-results holds the last run's).
"""
import argparse
import statistics

KINDS = [("nohook", "Kea alone"),
         ("lib", "libdhcp_qevlease.so, callouts"),
         ("libres", "libdhcp_qevlease.so, reservations"),
         ("mtlib", "libdhcp_qevlease_mt.so, callouts"),
         ("mtres", "libdhcp_qevlease_mt.so, reservations"),
         # Not a configuration of the library: a hook library whose
         # callouts on lease4_select and lease4_renew return at once, the
         # floor any library pays there in Kea's hooks framework.
         ("mtnull", "a hook doing nothing at the same lease hook points"),
         # An experimenter's variant of libdhcp_qevlease_mt.so (THREAD_ALT_SO).
         ("mtalt", "the variant THREAD_ALT_SO, callouts")]
FLOOR = {"mtnull", "mtalt"}
GOAL = 95.0


def rounds(results, prefix, kind, threads):
    try:
        with open(f"{results}/{prefix}_{kind}_{threads}") as f:
            return [tuple(float(x) for x in line.split()) for line in f if line.strip()]
    except FileNotFoundError:
        return []


def spread(values):
    """Highest minus lowest round, in % of the median."""
    return (max(values) - min(values)) / statistics.median(values) * 100


def cpu_cell(r, seconds):
    """kea-dhcp4's CPU time (all threads, clock ticks of 10 ms) per completed
    exchange, and the kernel's part of it, medians of the rounds."""
    runs = [x for x in r if len(x) >= 6 and x[0]]
    if not runs:
        return ""
    per = statistics.median((x[4] + x[5]) * 1e4 / (x[0] * float(seconds)) for x in runs)
    system = statistics.median(x[5] * 1e4 / (x[0] * float(seconds)) for x in runs)
    return f"{per:.0f} us ({system:.0f})"


def floor_measured(a, prefix, counts):
    """Whether the do-nothing hook ran at any of the thread counts."""
    return any(rounds(a.results, prefix, "mtnull", t) for t in counts)


def table(a, prefix, counts, with_offered):
    """Prints one table of medians; returns the library configurations below
    GOAL % of Kea alone, as (threads, name, ratio, the floor's ratio or None)."""
    misses = []
    head = "| packet threads | configuration | DORA/s per round | median | spread | of Kea alone | per round |"
    rule = "|---|---|---|---:|---:|---:|---:|"
    floor_shown = floor_measured(a, prefix, counts)
    if floor_shown:
        head += " of the floor |"
        rule += "---:|"
    if with_offered:
        head += " offered at the peak | sent / offered | CPU per exchange (system) |"
        rule += "---:|---:|---:|"
    print(head)
    print(rule)
    for t in counts:
        base = rounds(a.results, prefix, "nohook", t)
        base_med = statistics.median(x[0] for x in base) if base else None
        floor = rounds(a.results, prefix, "mtnull", t)
        floor_med = statistics.median(x[0] for x in floor) if floor else None
        for k, name in KINDS:
            r = rounds(a.results, prefix, k, t)
            if not r:
                continue
            rates = [x[0] for x in r]
            med = statistics.median(rates)
            cells = [t, name, ", ".join(f"{v:.0f}" for v in rates), f"{med:.0f}",
                     f"{spread(rates):.0f} %"]
            if k == "nohook" or not base_med:
                cells += ["", ""]
            else:
                ratio = med / base_med * 100
                pairs = [x[0] / b[0] * 100 for x, b in zip(r, base) if b[0]]
                cells += [f"{ratio:.1f} %", f"{min(pairs):.0f}-{max(pairs):.0f} %"]
                if ratio < GOAL and k not in FLOOR:
                    misses.append((t, name, ratio,
                                   floor_med / base_med * 100 if floor_med else None))
            if floor_shown:
                # What the library adds to what any hook library pays at
                # the same hook points: the part its own code decides.
                cells += [f"{med / floor_med * 100:.1f} %"
                          if floor_med and k not in ("nohook", "mtnull") else ""]
            if with_offered:
                offered = statistics.median(x[1] for x in r)
                delivered = statistics.median(x[2] / (x[1] * float(a.seconds)) for x in r if x[1])
                cells += [f"{offered:.0f}", f"{delivered:.2f}", cpu_cell(r, a.seconds)]
            print("| " + " | ".join(cells) + " |")
    print()
    return misses


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("results")
    for opt in ("kea", "rounds", "clients", "seconds", "cores", "perfs", "counts",
                "kea-cores", "perf-cores", "load"):
        ap.add_argument("--" + opt, required=True)
    ap.add_argument("--note", default="", help="a paragraph on how this run went")
    a = ap.parse_args()
    counts = a.counts.split()
    kea_cores = dict(item.split("=") for item in a.kea_cores.split())
    perf_cores = a.perf_cores.split()
    overlap = any(int(c) <= int(kea_cores[t].split("-")[-1]) for t in counts for c in perf_cores)

    print("# Throughput at saturation, by packet-thread count\n")
    print("Written by `PARTS=threads bench/run.sh` (bench/threads_report.py). All "
          "figures come from one run whose rounds are interleaved: in each round "
          "every thread count, and at each count every configuration, one after "
          "the other; medians of the rounds, ratios of medians within the run.\n")
    print(f"Kea {a.kea} on a {a.cores}-core machine, memfile leases not persisted, "
          f"{a.rounds} rounds, every run {a.seconds} s from a fresh server. kea-dhcp4 "
          "pinned (taskset) to cores "
          + ", ".join(f"{kea_cores[t]} ({'multi-threading off' if t == 'off' else t + ' packet threads'})"
                      for t in counts)
          + f"; the load generator: {a.perfs} perfdhcp processes, each pinned to a "
          f"core of its own ({', '.join(perf_cores)}"
          + ("; some shared with kea-dhcp4's" if overlap else ", none of kea-dhcp4's")
          + f"), relaying from an address of its own with {a.clients} clients of "
          "its own MAC range; DORA/s summed over them. Multi-threading on: "
          "`thread-pool-size` as in the tables, `packet-queue-size` 64. "
          "libdhcp_qevlease.so declares no multi-threading, so Kea runs it with "
          "multi-threading off only. Other helpers' builds and tests shared the "
          f"machine (load average {a.load} at the end of the run): the spread "
          "beside each median says how far one round strays.\n")

    if a.note:
        print(a.note + "\n")
    print("## Peak: the most DORA/s completed\n")
    print("Each configuration in each round is run at rising offered rates (a "
          "third higher while Kea completes 97 % of what is offered, then one run "
          "a sixth higher); the round's figure is the run that completed the most. "
          "That run offered more than Kea completed, with the load generator "
          "sending what it was asked (\"sent / offered\", DISCOVERs sent over the "
          "offered rate times the run's length, near 1.00): Kea, not the load "
          "generator, set the figure.\n")
    misses = table(a, "threads", counts, True)
    print("\"spread\": highest minus lowest round, in % of the median; \"of Kea "
          "alone\": ratio of the medians; \"per round\": the lowest and highest of "
          "each round's figure over Kea alone's of the same round (interleaved, "
          "so a pair saw much the same machine)"
          + ("; \"of the floor\": ratio of the medians to the do-nothing hook's "
             "at the same count (the hooks framework's cost at the lease hook "
             "points taken out)" if floor_measured(a, "threads", counts)
             else "") + ".\n")
    print(f"Goal, every configuration at least {GOAL:.0f} % of Kea alone's peak at "
          f"every thread count (ratio of medians): {'not met' if misses else 'met'} "
          "in this run" + (":" if misses else ".") + "\n")
    for t, name, ratio, floor_ratio in misses:
        where = "multi-threading off" if t == "off" else f"{t} packet threads"
        print(f"- {name}, {where}: {ratio:.1f} %"
              + (f" (the do-nothing hook there: {floor_ratio:.1f} %)" if floor_ratio else ""))
    if misses:
        print()

    print("## Kea alone by thread count\n")
    print("\"cores busy\": kea-dhcp4's CPU time over the peak run divided by its "
          "length (median of the rounds), against the cores it was pinned to: well "
          "below them, Kea was not short of CPU but waited, on its one receiving "
          "thread (which reads every packet and hands it to the packet threads), "
          "on the hand-over itself, or on its locks.\n")
    print("| packet threads | peak DORA/s | of the previous row | cores busy | of cores pinned |")
    print("|---|---:|---:|---:|---:|")
    prev = None
    for t in counts:
        r = rounds(a.results, "threads", "nohook", t)
        if not r:
            continue
        med = statistics.median(x[0] for x in r)
        busy = [(x[4] + x[5]) / 100 / float(a.seconds) for x in r if len(x) >= 6]
        lo, hi = (int(c) for c in kea_cores[t].split("-"))
        busy_cell = f"{statistics.median(busy):.2f}" if busy else ""
        print(f"| {t} | {med:.0f} | {'' if prev is None else f'{med / prev:.2f}x'} | "
              f"{busy_cell} | {hi - lo + 1} |")
        prev = med
    print()

    print("## What this machine could not show\n")
    growth = []
    prev = None
    for t in counts:
        r = rounds(a.results, "threads", "nohook", t)
        if r:
            med = statistics.median(x[0] for x in r)
            if prev:
                growth.append((t, med / prev))
            prev = med
    flat = [t for t, g in growth if g < 1.1]
    if flat:
        print(f"- Kea alone's peak stopped growing by a tenth or more at {', '.join(flat)} "
              "packet threads: Kea's own limit there, its one receiving thread and the "
              "hand-over to the packet threads (the cores it was pinned to were not all "
              "busy, see \"cores busy\"), not the load generator, which sent what it was "
              "asked. Beyond that limit more threads cannot show how the libraries scale.")
    print("- The packets cross a veth pair: Kea's kernel time includes delivering each "
          "answer into perfdhcp's socket (about a quarter of its CPU single-threaded, "
          "bench/NOTES.md). On a real network card that part is smaller, and a "
          "user-space cost such as the library's weighs correspondingly more.")
    print("- perfdhcp's clients do not back off as real clients do: an overload (the "
          "flood table) is harsher than most storms. Lease back ends other than memfile, "
          "more than 8 packet threads and the debug log's lock are not measured here.")
    print("- Other work shared the machine; a difference between two medians smaller "
          "than the spreads beside them is not shown by this run.\n")

    if any(rounds(a.results, "floods", k, t) for k, _ in KINDS for t in counts):
        print("## Flood: no rate limit\n")
        print("The same configurations with every perfdhcp process sending as fast "
              "as it can (no `-r`), as an overloaded server sees it: Kea answers a "
              "fraction of the DISCOVERs and fewer REQUESTs get through, so it "
              "completes far fewer exchanges than at its peak, and the figure "
              "weighs what each configuration spends on a DISCOVER more than what "
              "it spends on a whole exchange (bench/NOTES.md).\n")
        table(a, "floods", counts, False)


if __name__ == "__main__":
    main()
