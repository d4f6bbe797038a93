#!/usr/bin/python3
"""Recovery benchmark of glimra-search: does the search find the exact formula?

Generates, with fixed seeds, the twelve Nguyen problems (20 rows in their
usual ranges, 1,000 test rows) and ten Feynman equations (1,000 rows to search
on, 1,000 test rows, their published ranges), runs glimra-search on each with
a fixed seed and time budget (2 cores, building blocks + - * / sin cos exp
log), and decides with SymPy whether the chosen formula is the exact one:
constants rounded to 3 significant digits on both sides, |c| < 1e-6 dropped,
and the difference simplified to 0. R^2 of the chosen formula on the test
rows is measured with NumPy.

Run by hand (it takes about 16 minutes in full); see --help for a subset or a
shorter budget. Needs Debian's python3-sympy and python3-numpy, so it runs on
/usr/bin/python3.

With --suite broad it runs the broad development benchmark instead (the
public suites of suites.py, each problem plain, with two extra unused
columns and with 1% noise on the training target, over several seeds;
--quick for the daily subset), and prints tables per suite and variant.
"""

import argparse
import json
import math
import multiprocessing
import os
import sys
import tempfile

import numpy as np
import sympy as sp

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import broad  # noqa: E402

BLOCKS = "1.23, a, a+b, a-b, a*b, a/b, sin(a), cos(a), exp(a), log(a)"

# name, formula over x0.., ranges per variable, rows to search on.
NGUYEN = [
    ("Nguyen-1", "x0**3 + x0**2 + x0", [(-1, 1)]),
    ("Nguyen-2", "x0**4 + x0**3 + x0**2 + x0", [(-1, 1)]),
    ("Nguyen-3", "x0**5 + x0**4 + x0**3 + x0**2 + x0", [(-1, 1)]),
    ("Nguyen-4", "x0**6 + x0**5 + x0**4 + x0**3 + x0**2 + x0", [(-1, 1)]),
    ("Nguyen-5", "sin(x0**2)*cos(x0) - 1", [(-1, 1)]),
    ("Nguyen-6", "sin(x0) + sin(x0 + x0**2)", [(-1, 1)]),
    ("Nguyen-7", "log(x0 + 1) + log(x0**2 + 1)", [(0, 2)]),
    ("Nguyen-8", "sqrt(x0)", [(0, 4)]),
    ("Nguyen-9", "sin(x0) + sin(x1**2)", [(0, 1), (0, 1)]),
    ("Nguyen-10", "2*sin(x0)*cos(x1)", [(0, 1), (0, 1)]),
    ("Nguyen-11", "x0**x1", [(0, 1), (0, 1)]),
    ("Nguyen-12", "x0**4 - x0**3 + x1**2/2 - x1", [(0, 1), (0, 1)]),
]

# Feynman equations; variables renamed x0.. in the order given.
FEYNMAN = [
    ("I.6.20a", "exp(-x0**2/2)/sqrt(2*pi)", [(1, 3)], "theta"),
    ("I.12.1", "x0*x1", [(1, 5)] * 2, "mu, Nn"),
    ("I.12.5", "x0*x1", [(1, 5)] * 2, "q2, Ef"),
    ("I.14.3", "x0*x1*x2", [(1, 5)] * 3, "m, g, z"),
    ("I.18.4", "(x0*x2 + x1*x3)/(x0 + x1)", [(1, 5)] * 4, "m1, m2, r1, r2"),
    ("I.25.13", "x0/x1", [(1, 5)] * 2, "q, C"),
    ("I.29.4", "x0/x1", [(1, 10)] * 2, "omega, c"),
    ("I.34.27", "x0*x1/(2*pi)", [(1, 5)] * 2, "h, omega"),
    ("I.39.10", "3*x0*x1/2", [(1, 5)] * 2, "pF, V"),
    ("II.3.24", "x0/(4*pi*x1**2)", [(1, 5)] * 2, "Pwr, r"),
]

SYMPY_TIMEOUT = 60


def problems():
    out = []
    for i, (name, formula, ranges) in enumerate(NGUYEN):
        out.append(dict(name=name, formula=formula, ranges=ranges, rows=20, test_rows=1000, family="nguyen",
                        seed=1000 + i, variables=""))
    for i, (name, formula, ranges, names) in enumerate(FEYNMAN):
        out.append(dict(name=name, formula=formula, ranges=ranges, rows=1000, test_rows=1000, family="feynman",
                        seed=2000 + i, variables=names))
    return out


def symbols(count):
    # Every range lies in one sign, so the variables can carry that sign and
    # SymPy may combine logarithms and roots.
    return [sp.Symbol("x%d" % i, real=True) for i in range(count)]


def target_expression(p):
    xs = symbols(len(p["ranges"]))
    names = {"x%d" % i: s for i, s in enumerate(xs)}
    names.update(sin=sp.sin, cos=sp.cos, exp=sp.exp, log=sp.log, sqrt=sp.sqrt, pi=sp.pi)
    return sp.sympify(p["formula"], locals=names)


def write_rows(path, p, count, rng):
    cols = [rng.uniform(lo, hi, count) for (lo, hi) in p["ranges"]]
    xs = symbols(len(cols))
    f = sp.lambdify(xs, target_expression(p), "numpy")
    y = np.asarray(f(*cols), dtype=float) * np.ones(count)
    with open(path, "w") as out:
        out.write(",".join(["x%d" % i for i in range(len(cols))] + ["y"]) + "\n")
        for r in range(count):
            out.write(",".join(repr(float(c[r])) for c in cols) + "," + repr(float(y[r])) + "\n")
    return np.array(cols), y


def round_constants(e):
    """Every float rounded to 3 significant digits (as an exact rational), and
    dropped below 1e-6 in magnitude."""
    def fix(f):
        v = float(f)
        if abs(v) < 1e-6:
            return sp.Integer(0)
        return sp.Rational("%.3g" % v)
    return e.xreplace({f: fix(f) for f in e.atoms(sp.Float)})


def python_to_sympy(text, count):
    xs = symbols(count)
    names = {"x%d" % i: s for i, s in enumerate(xs)}

    class Np:
        pass

    np_names = Np()
    for k, v in dict(sin=sp.sin, cos=sp.cos, exp=sp.exp, log=sp.log, sqrt=sp.sqrt, abs=sp.Abs, tan=sp.tan,
                     tanh=sp.tanh, pi=sp.pi, e=sp.E, nan=sp.nan, inf=sp.oo, square=lambda a: a**2,
                     power=lambda a, b: a**b).items():
        setattr(np_names, k, v)
    names["np"] = np_names
    return eval(text, {"__builtins__": {}}, names)


def recognise_phases(e):
    """Floats that are a simple fraction plus a multiple of pi/2 to ten
    digits (a phase such as 2 pi - 1 that the search wrote as 5.283185307)
    become that sum; other floats stay."""
    from fractions import Fraction

    def fix(f):
        v = float(f)
        for m in range(-8, 9):
            if m == 0:
                continue
            r = v - m * math.pi / 2
            q = Fraction(r).limit_denominator(12)
            if abs(float(q) - r) <= 1e-9 * max(1.0, abs(v)):
                return sp.Rational(q.numerator, q.denominator) + m * sp.pi / 2
        return f
    return e.xreplace({f: fix(f) for f in e.atoms(sp.Float)})


def integers_exact(e):
    return e.xreplace({f: sp.Integer(int(f)) for f in e.atoms(sp.Float) if float(f).is_integer()})


def same_formula(found_text, p, queue):
    try:
        count = len(p["ranges"])
        raw = sp.sympify(python_to_sympy(found_text, count))
        # The target's constants (pi, 1/sqrt(2 pi)) become numbers rounded the
        # same way as the found formula's; expanded too, so that constants in
        # different factors (14.2 (x1 + x3) / (3 x4)) are rounded as one.
        exact_target = sp.nsimplify(target_expression(p))
        targets = [integers_exact(round_constants(t.evalf())) for t in (exact_target, sp.expand(exact_target))]
        founds = [round_constants(f) for f in (raw, sp.expand(raw), recognise_phases(raw))]
        # The variables' ranges are positive except for Nguyen-1..6.
        positive = all(lo >= 0 for lo, _ in p["ranges"])
        if positive:
            sub = {s: sp.Symbol(s.name, positive=True) for s in symbols(count)}
            targets = [t.xreplace(sub) for t in targets]
            founds = [f.xreplace(sub) for f in founds]
        # The cheap steps on every pairing first, then the formula as written
        # against the target with the costly ones, then the other pairings:
        # a judgement that runs out of time under load should not depend on
        # which pairing it tried first.
        cheap = (lambda d: d, sp.expand)
        costly = (sp.simplify,
                  lambda d: sp.simplify(sp.expand_log(sp.expand(d), force=True)),
                  lambda d: sp.simplify(sp.powsimp(sp.expand_power_exp(d), force=True)),
                  lambda d: sp.simplify(sp.expand_trig(sp.expand(d))))
        order = [(step, f, t) for step in cheap for f in founds for t in targets]
        order += [(step, founds[0], targets[0]) for step in costly]
        order += [(step, f, t) for step in costly for f in founds for t in targets
                  if (f, t) != (founds[0], targets[0])]
        for step, found, target in order:
            if step(found - target) == 0:
                queue.put(True)
                return
        queue.put(False)
    except Exception:
        queue.put(False)


def exact(found_text, p, timeout=SYMPY_TIMEOUT):
    if not found_text:
        return False
    queue = multiprocessing.Queue()
    proc = multiprocessing.Process(target=same_formula, args=(found_text, p, queue))
    proc.start()
    proc.join(timeout)
    if proc.is_alive():
        proc.terminate()
        proc.join()
        return False
    return not queue.empty() and queue.get()


def r_squared(text, cols, y):
    if not text:
        return float("nan")
    names = {"x%d" % i: c for i, c in enumerate(cols)}
    names["np"] = np
    try:
        with np.errstate(all="ignore"):
            pred = np.asarray(eval(text, {"__builtins__": {}}, names), dtype=float) * np.ones_like(y)
    except Exception:
        return float("nan")
    ss = float(np.sum((y - pred) ** 2))
    return 1.0 - ss / float(np.sum((y - y.mean()) ** 2))


def chosen_index(result):
    """The chosen entry; a tool without one is judged on its most accurate entry."""
    front = result["front"]
    if "chosen" in result and result["chosen"] is not None:
        return result["chosen"]
    best = None
    for i, e in enumerate(front):
        v = e["validation"]
        if v is not None and (best is None or v < front[best]["validation"]):
            best = i
    return best


def run_one(p, tool, seconds, cores, work, seed=12345, generations=None):
    rng = np.random.default_rng(p["seed"])
    data = os.path.join(work, p["name"] + ".csv")
    test = os.path.join(work, p["name"] + "-test.csv")
    write_rows(data, p, p["rows"], rng)
    test_cols, test_y = write_rows(test, p, p["test_rows"], rng)
    proc, wall = broad.run_tool(tool, data, test, seconds, cores, seed, BLOCKS, generations)
    if proc.returncode != 0:
        return dict(name=p["name"], error=proc.stderr.strip(), wall=wall)
    result = json.loads(proc.stdout)
    with open(os.path.join(work, p["name"] + ".json"), "w") as out:
        out.write(proc.stdout)
    front = result["front"]
    c = chosen_index(result)
    entry = front[c] if c is not None else None
    text = entry["python"] if entry else None
    # An exact formula has R^2 1 on the test rows to many digits; SymPy
    # looks only at those.
    any_exact = [i for i, e in enumerate(front)
                 if e["python"] and r_squared(e["python"], test_cols, test_y) > 0.99999 and exact(e["python"], p)]
    return dict(name=p["name"], chosen_exact=c in any_exact, front_exact=bool(any_exact),
                r2=r_squared(text, test_cols, test_y), complexity=entry["complexity"] if entry else None,
                formula=entry["formula"] if entry else "", front_size=len(front), wall=wall,
                generations=result["generations"])


def formula_values(p, cols):
    """The problem's formula on columns (NaN where it is not finite)."""
    xs = symbols(len(cols))
    f = sp.lambdify(xs, target_expression(p), "numpy")
    with np.errstate(all="ignore"):
        y = np.asarray(f(*cols), dtype=float) * np.ones(len(cols[0]))
    y[~np.isfinite(y)] = np.nan
    return y


def main_broad(args, tool):
    wanted = [w.strip().lower() for w in args.only.split(",") if w.strip()]
    chosen = [p for p in broad.problems(args.quick)
              if not wanted or p["name"].lower() in wanted or p["suite"] in wanted]
    variants = [v.strip() for v in args.variants.split(",") if v.strip()]
    seeds = [int(s) for s in args.seeds.split(",") if s.strip()]
    work = args.work or tempfile.mkdtemp(prefix="broad-")
    os.makedirs(work, exist_ok=True)
    log = os.path.join(work, "results.jsonl")
    runs = len(chosen) * len(variants) * len(seeds)
    print("%d problems x %d variants x %d seeds = %d runs of %g s (about %.0f min); results in %s" % (
        len(chosen), len(variants), len(seeds), runs, args.seconds, runs * (args.seconds + 1.5) / 60.0, work))
    rows = []
    print("| problem | variant | seed | chosen exact | exact on front | test R^2 | complexity | generations | "
          "chosen formula |")
    print("|---|---|---|---|---|---|---|---|---|")
    for seed in seeds:
        for p in chosen:
            for v in variants:
                r = broad.run_one(p, v, seed, tool, args.seconds, args.cores, work, args.generations,
                                  formula_values, lambda text, q: exact(text, q, args.sympy_timeout), r_squared,
                                  BLOCKS)
                rows.append(r)
                with open(log, "a") as out:
                    out.write(json.dumps(r, default=lambda x: None) + "\n")
                if "error" in r:
                    print("| %s | %s | %d | error: %s | | | | | |" % (r["name"], v, seed, r["error"]))
                else:
                    print("| %s | %s | %d | %s | %s | %.6f | %s | %s | `%s` |" % (
                        r["name"], v, seed, "yes" if r["chosen_exact"] else "no",
                        "yes" if r["front_exact"] else "no", r["r2"], r["complexity"], r["generations"],
                        r["formula"][:120]))
                sys.stdout.flush()
    print()
    print(broad.summary(rows))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1, default=lambda v: None if isinstance(v, float) and math.isnan(v) else v)


def rejudge(args):
    rows = []
    seeds = {int(x) for x in args.seeds.split(",") if x.strip()}
    for r in load_rows([os.path.join(args.rejudge, "results.jsonl")]):
        if r["seed"] not in seeds:
            continue
        p = next((q for q in broad.problems() if q["name"] == r["name"]), None)
        if p is None or "error" in r:
            rows.append(r)
            continue
        row = broad.judge(p, r["variant"], r["seed"], args.rejudge, lambda text, q: exact(text, q, args.sympy_timeout),
                          r_squared)
        row["wall"] = r.get("wall")
        rows.append(row)
    with open(os.path.join(args.rejudge, "rejudged.jsonl"), "w") as out:
        for r in rows:
            out.write(json.dumps(r, default=lambda x: None) + "\n")
    print(broad.summary(rows))
    print()
    print(broad.per_problem(rows))


def load_rows(paths):
    rows = []
    for path in paths:
        with open(path) as f:
            if path.endswith(".jsonl"):
                rows += [json.loads(line) for line in f if line.strip()]
            else:
                rows += json.load(f)
    for r in rows:
        if r.get("r2") is None and "error" not in r:
            r["r2"] = float("nan")
    return rows


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", default=os.path.join(os.path.dirname(__file__), "..", "..", "build", "src", "glimra-search"),
                    help="the glimra-search executable (default: build/src/glimra-search)")
    ap.add_argument("--only", default="", help="comma-separated problem names or families (nguyen, feynman)")
    ap.add_argument("--nguyen-seconds", type=float, default=30)
    ap.add_argument("--feynman-seconds", type=float, default=60)
    ap.add_argument("--cores", type=int, default=2)
    ap.add_argument("--seed", type=int, default=12345, help="the search's seed (default 12345)")
    ap.add_argument("--generations", type=int, default=0,
                    help="also stop at this average island generation, so that a run on a busy machine does the "
                         "same work as on an idle one (give a longer time budget with it)")
    ap.add_argument("--work", default="", help="folder for data and results (default: a temporary one)")
    ap.add_argument("--json", default="", help="also write the results to this file")
    ap.add_argument("--suite", default="classic", choices=("classic", "broad"),
                    help="classic: the Nguyen and Feynman problems above (default); broad: the public suites of "
                         "suites.py in three variants over several seeds")
    ap.add_argument("--quick", action="store_true", help="broad: only the daily subset of suites.py")
    ap.add_argument("--seeds", default="1,2,3", help="broad: the searches' seeds (default 1,2,3)")
    ap.add_argument("--variants", default="plain,extra,noisy",
                    help="broad: which variants (plain, extra, noisy; default all three)")
    ap.add_argument("--seconds", type=float, default=4,
                    help="broad: time budget of each run (default 4: the whole benchmark, 702 runs, in about an hour)")
    ap.add_argument("--sympy-timeout", type=float, default=30, help="broad: seconds SymPy may take per entry")
    ap.add_argument("--rejudge", default="", metavar="WORK",
                    help="broad: judge again the runs whose JSON an earlier run left in WORK (its --work folder), "
                         "write WORK/rejudged.jsonl and print the tables")
    ap.add_argument("--summarize", nargs="+", default=None, metavar="FILE",
                    help="broad: print the tables of earlier runs' results.jsonl or --json files and exit")
    args = ap.parse_args()

    tool = os.path.abspath(args.tool)
    if args.summarize:
        rows = load_rows(args.summarize)
        print(broad.summary(rows))
        print()
        print(broad.per_problem(rows))
        return
    if args.rejudge:
        rejudge(args)
        return
    if args.suite == "broad":
        main_broad(args, tool)
        return
    wanted = [w.strip().lower() for w in args.only.split(",") if w.strip()]
    chosen = [p for p in problems()
              if not wanted or p["name"].lower() in wanted or p["family"] in wanted]
    work = args.work or tempfile.mkdtemp(prefix="recovery-")
    os.makedirs(work, exist_ok=True)

    rows = []
    print("| problem | budget s | chosen exact | exact on front | test R^2 | complexity | chosen formula |")
    print("|---|---|---|---|---|---|---|")
    for p in chosen:
        seconds = args.nguyen_seconds if p["family"] == "nguyen" else args.feynman_seconds
        r = run_one(p, tool, seconds, args.cores, work, args.seed, args.generations)
        r["budget"] = seconds
        rows.append(r)
        if "error" in r:
            print("| %s | %g | error: %s | | | | |" % (p["name"], seconds, r["error"]))
        else:
            print("| %s | %g | %s | %s | %.6f | %g | `%s` |" % (
                p["name"], seconds, "yes" if r["chosen_exact"] else "no", "yes" if r["front_exact"] else "no",
                r["r2"], r["complexity"] if r["complexity"] is not None else float("nan"), r["formula"]))
        sys.stdout.flush()
    for family in ("nguyen", "feynman"):
        fam = [r for r, p in zip(rows, chosen) if p["family"] == family]
        if fam:
            print("\n%s: chosen exact %d/%d, exact on front %d/%d, test R^2 > 0.999: %d/%d" % (
                family, sum(1 for r in fam if r.get("chosen_exact")), len(fam),
                sum(1 for r in fam if r.get("front_exact")), len(fam),
                sum(1 for r in fam if r.get("r2", float("nan")) > 0.999), len(fam)))
    if args.json:
        with open(args.json, "w") as out:
            json.dump(rows, out, indent=1, default=lambda v: None if isinstance(v, float) and math.isnan(v) else v)


if __name__ == "__main__":
    main()
