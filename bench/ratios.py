#!/usr/bin/python3
"""Turns the JSON output of the bench_* programs into the Markdown tables of bench/README.md.

Usage: for b in build-bench/bench/bench_*; do $b --benchmark_out=$(basename $b).json \\
           --benchmark_out_format=json; done
       bench/ratios.py bench_*.json

Benchmarks are named "<operation>/<variant>/<size>/<threads>t"; "ours" is paired with the
"floor-*" variant of the same operation, size and thread count, and the ratio is ours / floor.
Times are wall-clock medians of the repetitions (Google Benchmark's "median" aggregate; the median
of the repetitions' own rows when the aggregates were not written). The capture-20-frames rows
report memory counters instead of a ratio.
"""
import json
import statistics
import sys

# operation -> {threads: target ratio to the floor ("all" = every thread count but 1, "any" = every
# row)}, or an absolute target in ms for the all-threads rows ("ms")
TARGETS = {
    "histogram": {"any": 3.0},
    "image": {"any": 3.0},
    # The image window's work for a new frame (statistics, then the view at the zoom shown); the
    # full-size picture of histogram+image is no longer what the application makes.
    "histogram+view": {"all": 1.0},
    "fits-write": {"any": 1.2},
    "fits-overwrite": {"any": 1.2},
    "debayer": {1: 1.5, "all": 1.2},
    "blur-sigma2": {"any": 1.2},
    "blur-sigma6": {"any": 1.2},
    "bahtinov-error-r150": {"ms": 50.0},
}

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def parse(name):
    parts = [p for p in name.split("/") if not p.startswith(("repeats:", "iterations:", "real_time"))]
    if len(parts) != 4 or not parts[3].endswith("t"):
        return None
    op, variant, size, threads = parts
    return op, variant, size, int(threads[:-1])


def target_of(op, threads):
    goal = TARGETS.get(op, {})
    if "ms" in goal:
        return None, goal["ms"] if threads > 1 else None
    if threads in goal:
        return goal[threads], None
    if threads > 1 and "all" in goal:
        return goal["all"], None
    return goal.get("any"), None


def main(paths):
    medians, samples, memory, order = {}, {}, {}, []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data["benchmarks"]:
            if b.get("error_occurred"):
                continue
            key = parse(b["name"])
            if key is None:
                continue
            op, variant, size, threads = key
            row = (op, size, threads)
            if row not in order:
                order.append(row)
            if "peak_growth_frames" in b:
                memory[row] = b
                continue
            ms = b["real_time"] * UNIT_MS[b["time_unit"]]
            if b.get("run_type") == "aggregate":
                if b.get("aggregate_name") == "median":
                    medians.setdefault(row, {})[variant] = ms
            else:
                samples.setdefault(row, {}).setdefault(variant, []).append(ms)

    print("| operation | frame | threads | ours (ms) | floor | floor (ms) | ratio | target | met |")
    print("|---|---|---:|---:|---|---:|---:|---|---|")
    fmt = lambda ms: f"{ms:.0f}" if ms >= 100 else f"{ms:.1f}" if ms >= 1 else f"{ms:.3g}"
    for op, size, threads in order:
        row = (op, size, threads)
        if row in memory:
            continue
        variants = dict((v, statistics.median(ms)) for v, ms in samples.get(row, {}).items())
        variants.update(medians.get(row, {}))
        if "ours" not in variants:
            continue
        ours = variants["ours"]
        floors = [v for v in variants if v.startswith("floor-")]
        floor_name, floor_ms, ratio = "—", None, None
        if floors:
            floor_name = floors[0][len("floor-"):]
            floor_ms = variants[floors[0]]
            ratio = ours / floor_ms
        ratio_target, abs_target = target_of(op.removesuffix("-cold"), threads)
        target, met = "—", "—"
        if ratio_target is not None and ratio is not None:
            target = f"≤ {ratio_target:g}×"
            met = "met" if ratio <= ratio_target else "NOT met"
        elif abs_target is not None:
            target = f"< {abs_target:g} ms"
            met = "met" if ours < abs_target else "NOT met"
        print(f"| {op} | {size} | {threads} | {fmt(ours)} | {floor_name} | "
              f"{fmt(floor_ms) if floor_ms is not None else '—'} | "
              f"{f'{ratio:.2f}×' if ratio is not None else '—'} | {target} | {met} |")

    if memory:
        print()
        print("| run | frame | threads | frame (MB) | resident growth (frames) | peak above start (frames) | goal |")
        print("|---|---|---:|---:|---:|---:|---|")
        for (op, size, threads), b in memory.items():
            peak = b["peak_growth_frames"]
            print(f"| {op} | {size} | {threads} | {b['frame_MB']:.1f} | {b['rss_growth_frames']:.2f} | "
                  f"{peak:.2f} | ≤ 3 ({'met' if peak <= 3 else 'NOT met'}) |")


if __name__ == "__main__":
    main(sys.argv[1:])
