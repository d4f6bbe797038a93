"""The broad development benchmark's data and tables (used by recovery.py
--suite broad): problems of suites.py in three variants, run over several
seeds, summarised per suite and per variant."""

import json
import math
import os
import subprocess
import time

import numpy as np

import suites

# Test rows beyond this are a uniform subsample (grids of two inputs at a
# step of 0.01 have hundreds of thousands of points).
MAX_TEST_ROWS = 10000
NOISE = 0.01
EXTRA_COLUMNS = 2


def _specs(spec, count):
    return list(spec) if isinstance(spec, list) else [spec] * count


def variable_count(formula):
    k = 0
    while "x%d" % k in formula:
        k += 1
    return k


def sample(specs, rng):
    """Columns for the per-variable specs: uniform draws, or the grid of
    evenly spaced points."""
    kinds = {s[0] for s in specs}
    if kinds == {"E"}:
        axes = []
        for _, lo, hi, step in specs:
            count = int(math.floor((hi - lo) / step + 1e-9)) + 1
            axes.append(lo + step * np.arange(count))
        grid = np.meshgrid(*axes, indexing="ij")
        return [g.ravel() for g in grid]
    if kinds == {"U"}:
        counts = {s[3] for s in specs}
        if len(counts) != 1:
            raise ValueError("uniform samplings of different sizes")
        return [rng.uniform(lo, hi, n) for (_, lo, hi, n) in specs]
    raise ValueError("mixed samplings")


def problems(quick=False):
    out = []
    for suite, table in suites.SUITES:
        for i, (name, formula, train, test) in enumerate(table):
            if quick and name not in suites.QUICK:
                continue
            k = variable_count(formula)
            train_specs, test_specs = _specs(train, k), _specs(test, k)
            ranges = [(s[1], s[2]) for s in train_specs]
            out.append(dict(name=name, formula=formula, suite=suite, train=train_specs, test=test_specs,
                            ranges=ranges, seed=3000 + 100 * [s for s, _ in suites.SUITES].index(suite) + i))
    return out


def variant_problem(p, variant):
    """The problem as the judge sees it: the extra variant has two more
    variables (in x0's range) that the formula leaves out."""
    q = dict(p, variant=variant)
    if variant == "extra":
        q["ranges"] = p["ranges"] + [p["ranges"][0]] * EXTRA_COLUMNS
    return q


def make_data(p, variant, rng, evaluate):
    """(training columns, training y, test columns, test y) for a variant;
    `evaluate` computes the formula on columns."""
    cols = sample(p["train"], rng)
    test_cols = sample(p["test"], rng)
    if len(test_cols[0]) > MAX_TEST_ROWS:
        pick = rng.choice(len(test_cols[0]), MAX_TEST_ROWS, replace=False)
        test_cols = [c[pick] for c in test_cols]
    y = evaluate(p, cols)
    test_y = evaluate(p, test_cols)
    if variant == "extra":
        lo, hi = p["ranges"][0]
        cols = cols + [rng.uniform(lo, hi, len(cols[0])) for _ in range(EXTRA_COLUMNS)]
        test_cols = test_cols + [rng.uniform(lo, hi, len(test_cols[0])) for _ in range(EXTRA_COLUMNS)]
    if variant == "noisy":
        finite = y[np.isfinite(y)]
        rms = float(np.sqrt(np.mean(finite ** 2))) if finite.size else 0.0
        y = y + rng.normal(0.0, NOISE * rms, len(y))
    # Rows where the formula is not finite are no data.
    keep = np.isfinite(y)
    test_keep = np.isfinite(test_y)
    return ([c[keep] for c in cols], y[keep], [c[test_keep] for c in test_cols], test_y[test_keep])


def write_csv(path, cols, y):
    with open(path, "w") as out:
        out.write(",".join(["x%d" % i for i in range(len(cols))] + ["y"]) + "\n")
        for r in range(len(y)):
            out.write(",".join(repr(float(c[r])) for c in cols) + "," + repr(float(y[r])) + "\n")


def run_tool(tool, data, test, seconds, cores, seed, blocks, generations):
    """glimra-search on a data file with its test file, JSON out: the
    finished process and its wall time."""
    cmd = [tool, data, "--test", test, "--seconds", str(seconds), "--cores", str(cores), "--seed", str(seed),
           "--blocks", blocks, "--json"]
    if generations:
        cmd[-1:-1] = ["--generations", str(generations)]
    started = time.time()
    proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return proc, time.time() - started


def run_one(p, variant, seed, tool, seconds, cores, work, generations, evaluate, exact, r_squared, blocks):
    # The data depend on the problem and the variant, not on the search's
    # seed: seeds vary the search alone.
    rng = np.random.default_rng([p["seed"], suites.VARIANTS.index(variant)])
    cols, y, test_cols, test_y = make_data(p, variant, rng, evaluate)
    stem = "%s-%s" % (p["name"], variant)
    data = os.path.join(work, stem + ".csv")
    test = os.path.join(work, stem + "-test.csv")
    if not os.path.exists(data):
        write_csv(data, cols, y)
        write_csv(test, test_cols, test_y)
    proc, wall = run_tool(tool, data, test, seconds, cores, seed, blocks, generations)
    if proc.returncode != 0:
        return dict(name=p["name"], suite=p["suite"], variant=variant, seed=seed, wall=wall,
                    error=proc.stderr.strip()[-500:])
    with open(os.path.join(work, "%s-%d.json" % (stem, seed)), "w") as out:
        out.write(proc.stdout)
    row = judge(p, variant, seed, work, exact, r_squared, test_cols, test_y)
    row["wall"] = wall
    return row


def judge(p, variant, seed, work, exact, r_squared, test_cols=None, test_y=None):
    """The row of one finished run, from its JSON in `work` (and the test
    rows written beside it when they are not given)."""
    stem = "%s-%s" % (p["name"], variant)
    with open(os.path.join(work, "%s-%d.json" % (stem, seed))) as f:
        result = json.load(f)
    if test_cols is None:
        table = np.loadtxt(os.path.join(work, stem + "-test.csv"), delimiter=",", skiprows=1, ndmin=2)
        test_cols, test_y = [table[:, i] for i in range(table.shape[1] - 1)], table[:, -1]
    q = variant_problem(p, variant)
    row = dict(name=p["name"], suite=p["suite"], variant=variant, seed=seed)
    front = result["front"]
    chosen = result.get("chosen")
    r2 = [r_squared(e["python"], test_cols, test_y) if e.get("python") else float("nan") for e in front]
    # An exact formula has R^2 1 on noise-free test rows to many digits, so
    # SymPy looks only at those; on noisy rows (constants a little off) it
    # looks at the chosen entry alone.
    if variant == "noisy":
        exact_at = [chosen] if chosen is not None and r2[chosen] > 0.999 and exact(front[chosen]["python"], q) else []
    else:
        exact_at = [i for i, e in enumerate(front) if r2[i] > 0.99999 and exact(e["python"], q)]
    entry = front[chosen] if chosen is not None else None
    row.update(chosen_exact=chosen in exact_at, front_exact=bool(exact_at),
               r2=r2[chosen] if chosen is not None else float("nan"),
               complexity=entry["complexity"] if entry else None, formula=entry["formula"] if entry else "",
               generations=result["generations"])
    return row


def _fraction(rows, key, test):
    done = [r for r in rows if "error" not in r]
    return sum(1 for r in done if test(r.get(key))), len(rows)


def _r2_good(v, level=0.999):
    return v is not None and not (isinstance(v, float) and math.isnan(v)) and v >= level


def summary(rows):
    """Markdown tables: per suite x variant (chosen exact, R^2 >= 0.999,
    median complexity), then per variant over all suites; each cell sums
    the seeds."""
    lines = []
    suite_names = [s for s, _ in suites.SUITES if any(r["suite"] == s for r in rows)]
    variants = [v for v in suites.VARIANTS if any(r["variant"] == v for r in rows)]
    seeds = sorted({r["seed"] for r in rows})
    lines.append("Seeds: %s. Each cell: chosen exact / test R^2 >= 0.999 / median complexity of the chosen "
                 "entries, counted over problems x seeds." % ", ".join(str(s) for s in seeds))
    lines.append("")
    lines.append("| suite | " + " | ".join(variants) + " |")
    lines.append("|---|" + "---|" * len(variants))

    def cell(sel):
        if not sel:
            return ""
        ex, n = _fraction(sel, "chosen_exact", bool)
        good, _ = _fraction(sel, "r2", _r2_good)
        cx = [r["complexity"] for r in sel if r.get("complexity") is not None]
        med = ("%g" % float(np.median(cx))) if cx else "-"
        return "%d/%d / %d/%d / %s" % (ex, n, good, n, med)

    for s in suite_names:
        lines.append("| %s | " % s + " | ".join(cell([r for r in rows if r["suite"] == s and r["variant"] == v])
                                                 for v in variants) + " |")
    lines.append("| **all** | " + " | ".join(cell([r for r in rows if r["variant"] == v]) for v in variants) + " |")
    lines.append("")
    for v in variants:
        sel = [r for r in rows if r["variant"] == v]
        ex, n = _fraction(sel, "chosen_exact", bool)
        fe, _ = _fraction(sel, "front_exact", bool)
        good, _ = _fraction(sel, "r2", _r2_good)
        lines.append("- %s: chosen exact %d/%d (%.0f%%), exact on front %d/%d, test R^2 >= 0.999 %d/%d (%.0f%%)"
                     % (v, ex, n, 100.0 * ex / max(n, 1), fe, n, good, n, 100.0 * good / max(n, 1)))
    errors = [r for r in rows if "error" in r]
    if errors:
        lines.append("- runs that failed: %d (%s)" % (len(errors), ", ".join(
            "%s/%s/%d" % (r["name"], r["variant"], r["seed"]) for r in errors[:10])))
    return "\n".join(lines)


def per_problem(rows):
    """One line per problem and variant: chosen exact per seed, worst R^2,
    complexities."""
    lines = ["| problem | variant | chosen exact per seed | worst test R^2 | complexities |", "|---|---|---|---|---|"]
    keys = []
    for r in rows:
        k = (r["name"], r["variant"])
        if k not in keys:
            keys.append(k)
    for name, variant in keys:
        sel = sorted((r for r in rows if r["name"] == name and r["variant"] == variant), key=lambda r: r["seed"])
        ex = "".join("E" if "error" in r else ("y" if r.get("chosen_exact") else "n") for r in sel)
        r2s = [r.get("r2") for r in sel if "error" not in r]
        r2s = [v for v in r2s if v is not None]
        worst = min(r2s, key=lambda v: -1e300 if isinstance(v, float) and math.isnan(v) else v) if r2s else None
        cx = ",".join(str(r.get("complexity")) for r in sel)
        lines.append("| %s | %s | %s | %s | %s |" % (name, variant, ex,
                                                     "-" if worst is None else "%.6f" % worst, cx))
    return "\n".join(lines)
