#!/usr/bin/python3
"""Turns the JSON output of the bench_* programs into the Markdown tables of bench/README.md.

Usage: for b in build-bench/bench/bench_*; do $b --benchmark_format=json > $(basename $b).json; done
       bench/ratios.py bench_*.json

Benchmarks are named "<operation>/<variant>/<size>"; "ours" is paired with the "floor-*" variant of
the same operation and size, and the ratio is ours / floor (process CPU time, or wall-clock time with --real; the fastest of the
repetitions when there are several).
"""
import json
import sys

# operation -> (target ratio to the floor, or None), absolute target in ms (or None)
TARGETS = {
    "histogram": (3.0, None),
    "image": (3.0, None),
    "fits-write": (1.2, None),
    "fits-overwrite": (1.2, None),
    "fits-read": (None, None),
    "debayer": (1.5, None),
    "blur-sigma2": (1.5, None),
    "blur-sigma6": (1.5, None),
    "bahtinov-error-r150": (None, 50.0),
}

# Process CPU time by default: on a shared machine it is not inflated by time the program spent
# preempted. `--real` uses wall-clock time instead.
CLOCK = "cpu_time"

UNIT_MS = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def main(paths):
    rows = {}
    order = []
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        for b in data["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration" or b.get("error_occurred"):
                continue
            name = b["name"].split("/real_time")[0]
            parts = name.split("/")
            if len(parts) != 3:
                continue
            op, variant, size = parts
            key = (op, size)
            if key not in rows:
                rows[key] = {}
                order.append(key)
            ms = b[CLOCK] * UNIT_MS[b["time_unit"]]
            # With --benchmark_repetitions the fastest repetition is kept: the least disturbed run.
            if variant not in rows[key] or ms < rows[key][variant]:
                rows[key][variant] = ms

    print(f"| operation | frame | ours (ms, {CLOCK.replace('_', ' ')}) | floor | floor (ms) | ratio | target | met |")
    print("|---|---|---:|---|---:|---:|---|---|")
    for op, size in order:
        variants = rows[(op, size)]
        if "ours" not in variants:
            continue
        ours = variants["ours"]
        floors = [v for v in variants if v.startswith("floor-")]
        ratio_target, abs_target = TARGETS.get(op, (None, None))
        floor_name, floor_ms, ratio = "—", None, None
        if floors:
            floor_name = floors[0][len("floor-"):]
            floor_ms = variants[floors[0]]
            ratio = ours / floor_ms
        target, met = "—", "—"
        if ratio_target is not None and ratio is not None:
            target = f"≤ {ratio_target:g}×"
            met = "met" if ratio <= ratio_target else "NOT met"
        elif abs_target is not None:
            target = f"< {abs_target:g} ms"
            met = "met" if ours < abs_target else "NOT met"
        fmt = lambda ms: f"{ms:.0f}" if ms >= 100 else f"{ms:.1f}" if ms >= 1 else f"{ms:.3g}"
        print(f"| {op} | {size} | {fmt(ours)} | {floor_name} | "
              f"{fmt(floor_ms) if floor_ms is not None else '—'} | "
              f"{f'{ratio:.2f}×' if ratio is not None else '—'} | {target} | {met} |")


if __name__ == "__main__":
    args = sys.argv[1:]
    if args and args[0] == "--real":
        CLOCK = "real_time"
        args = args[1:]
    main(args)
