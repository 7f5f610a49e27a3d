#!/usr/bin/env python3
"""Reads connector_benchmarks' JSON output and writes the ratio table and plot data.

usage: ratios.py BENCHMARKS.json RESULTS_DIR

Writes RESULTS_DIR/ratios.md (also printed), waiting.dat, threads.dat and
scaling.gp (the gnuplot script that draws RESULTS_DIR/scaling.png).
Standard library only.
"""
import json
import os
import re
import sys

UNIT_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

STD = "Peer/StdPromiseHandoff"
BOOST = "Peer/BoostReadyThen"
FLOOR = "Floor/DirectCreateRegistry"
YARD = "Yardstick/HandModelReadyPath"
READY = "Library/Ready"


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = {}
    spread = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") == "cv":
            spread[b.get("run_name", b["name"])] = b["real_time"]
        if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
            continue
        name = b.get("run_name", b["name"])
        # Repetitions without aggregates: keep the first entry of each name.
        if name in runs and b.get("run_type") != "aggregate":
            continue
        runs[name] = b
    for name, cv in spread.items():
        if name in runs:
            runs[name]["time_cv"] = cv
    return data.get("context", {}), runs


def items_per_iteration(name):
    m = re.match(r"Library/(Waiting|Discovery)/(\d+)$", name)
    return int(m.group(2)) if m else 1


def per_item_ns(name, b):
    """Cost of one item: per request, per waiter; aggregate cost for thread runs."""
    if b.get("threads", 1) > 1 or "/threads:" in name:
        ips = b.get("items_per_second")
        return 1e9 / ips if ips else None
    return b["real_time"] * UNIT_NS[b["time_unit"]] / items_per_iteration(name)


def fmt(x, digits=1):
    return "n/a" if x is None else f"{x:.{digits}f}"


def main():
    json_path, out_dir = sys.argv[1], sys.argv[2]
    context, runs = load(json_path)
    cost = {name: per_item_ns(name, b) for name, b in runs.items()}

    def ratio(name, ref):
        if cost.get(name) is None or cost.get(ref) is None:
            return None
        return cost[name] / cost[ref]

    cores = context.get("hardware_concurrency") or context.get("num_cpus") or os.cpu_count()
    lines = []
    lines.append("# connector_benchmarks: ratios")
    lines.append("")
    lines.append(f"Machine: {cores} cores (num_cpus {context.get('num_cpus')}, "
                 f"{context.get('mhz_per_cpu')} MHz), host {context.get('host_name')}, "
                 f"libbenchmark build {context.get('library_build_type')}, {context.get('date')}, "
                 f"load average {context.get('load_avg')}.")
    lines.append("Times are medians of the repetitions. Every row but the raw future operations "
                 "makes one registry (one std::make_shared) through the same virtual factory call.")
    lines.append("Per waiter for Waiting/Discovery (N requests, one serve, N get()); "
                 "for ReadyThreads the cost is wall time per request at the aggregate throughput.")
    lines.append("cv: coefficient of variation of the time across repetitions (noise of the machine).")
    lines.append("")
    header = ("| benchmark | ns/item | cv | allocs/item | bytes/item | x std handoff | x boost then "
              "| x floor | x yardstick |")
    lines.append(header)
    lines.append("|" + "---|" * 9)

    def order(name):
        groups = ["Library/Ready", "Library/Waiting", "Library/Discovery", "Library/",
                  "Yardstick/", "Peer/", "Floor/", "Internal/", "Exported/"]
        for i, g in enumerate(groups):
            if name.startswith(g):
                sub = re.findall(r"\d+", name)
                return (i, name.split("/")[1] if "/" in name else name,
                        int(sub[-1]) if sub else 0, name)
        return (len(groups), name, 0, name)

    for name in sorted(runs, key=order):
        b = runs[name]
        cv = b.get("time_cv")
        lines.append("| {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            name, fmt(cost[name]), "n/a" if cv is None else f"{100 * cv:.0f}%", fmt(b.get("allocs_per_item"), 2), fmt(b.get("bytes_per_item"), 0),
            fmt(ratio(name, STD), 2), fmt(ratio(name, BOOST), 2), fmt(ratio(name, FLOOR), 2),
            fmt(ratio(name, YARD), 2)))

    # Goals of the ready and waiting paths.
    lines.append("")
    lines.append("## Goals")
    lines.append("")
    lines.append("| goal | measured | met |")
    lines.append("|---|---|---|")

    def goal(text, value, limit):
        met = "n/a" if value is None else ("yes" if value <= limit else "NO")
        lines.append(f"| {text} | {fmt(value, 2)} | {met} |")

    goal("ready path incl. get() <= 0.6x std handoff", ratio(READY, STD), 0.6)
    goal("ready path incl. get() <= 1.0x boost ready then", ratio(READY, BOOST), 1.0)
    goal("ready path incl. get() <= 1.2x yardstick", ratio(READY, YARD), 1.2)
    goal("allocations per ready request <= 8", runs.get(READY, {}).get("allocs_per_item"), 8)
    waiting = [n for n in runs if n.startswith("Library/Waiting/")]
    worst = max((runs[n].get("allocs_per_item", 0) for n in waiting), default=None)
    goal("allocations per waiting request <= 5 (worst N)", worst, 5)

    text = "\n".join(lines) + "\n"
    with open(os.path.join(out_dir, "ratios.md"), "w") as f:
        f.write(text)
    print(text)

    # Plot data.
    with open(os.path.join(out_dir, "waiting.dat"), "w") as f:
        f.write("# N ns_per_waiter allocs_per_waiter\n")
        for n in sorted(waiting, key=items_per_iteration):
            f.write(f"{items_per_iteration(n)} {cost[n]:.3f} {runs[n].get('allocs_per_item', 0):.3f}\n")
    thread_runs = sorted((b.get("threads", 1), n) for n, b in runs.items() if n.startswith("Library/ReadyThreads"))
    with open(os.path.join(out_dir, "threads.dat"), "w") as f:
        f.write("# threads million_requests_per_second\n")
        for t, n in thread_runs:
            ips = runs[n].get("items_per_second") or 0.0
            f.write(f"{t} {ips / 1e6:.4f}\n")
    one = next((runs[n].get("items_per_second", 0) / 1e6 for t, n in thread_runs if t == 1), 0)

    refs = []
    for label, name in (("Library/Ready", READY), ("std handoff", STD), ("boost ready then", BOOST),
                        ("yardstick", YARD)):
        if cost.get(name) is not None:
            refs.append((label, cost[name]))
    ref_plots = ", ".join(f"{v:.3f} with lines dt 2 lw 1.5 title '{label} ({v:.0f} ns)'" for label, v in refs)
    gp = f"""set terminal pngcairo size 1400,560 font 'Sans,10'
set output '{os.path.join(out_dir, "scaling.png")}'
set multiplot layout 1,2 title 'connector\\_benchmarks on {cores} cores'
set title 'Waiting path: cost per waiter against N'
set xlabel 'N waiting requests (one serve)'
set ylabel 'ns per waiter (request + serve + get)'
set logscale x 10
set yrange [0:*]
set key top left
set grid
plot '{os.path.join(out_dir, "waiting.dat")}' using 1:2 with linespoints lw 2 pt 7 title 'Library/Waiting/N'{", " + ref_plots if ref_plots else ""}
unset logscale x
set title 'Ready path from several threads: throughput'
set xlabel 'threads'
set ylabel 'million requests per second (all threads)'
set xrange [0.5:8.5]
set xtics (1,2,4,8)
set yrange [0:*]
plot '{os.path.join(out_dir, "threads.dat")}' using 1:2 with linespoints lw 2 pt 7 title 'Library/ReadyThreads', \\
     {one:.4f}*x with lines dt 2 title 'linear from 1 thread'
unset multiplot
"""
    with open(os.path.join(out_dir, "scaling.gp"), "w") as f:
        f.write(gp)


if __name__ == "__main__":
    main()
