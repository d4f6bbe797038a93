#!/usr/bin/env python3
"""The chosen entry on noisy tables, judged on rows the search never saw.

For each table: a 75/25 split (random_state=0), glimra-search on the
training part (it holds a quarter of that out of the search and chooses by
cross-validation over all of it), then
every front entry's R^2 on the test part. Reports the chosen entry's test
R^2, the best entry's, ordinary least squares on the same inputs, and the
constants of the front that equal simple values (p/q with q <= 12, or such
multiples of pi and e): constants a noisy table cannot pin down that far.
The searches use the squared error (--metric 1) by default: R^2 and least
squares both judge squared errors, and a front of absolute errors is not
ranked by them.

    bench/held_out/held_out.py [--seconds 60] [--cores 2] [--seeds 1,2,3] [--metric 1]
                               [--tables diabetes,product,friedman]
"""

import argparse
import json
import math
import os
import re
import subprocess
import sys
import tempfile

import numpy as np
from sklearn.datasets import load_diabetes
from sklearn.linear_model import LinearRegression
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def diabetes():
    d = load_diabetes()
    return d.data, d.target, list(d.feature_names)


def product(rows=1000, seed=5):
    """y = 2.4137*x0*x1 - 1.3819*x1 with noise of 1% of y's spread."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (rows, 2))
    y = 2.4137 * X[:, 0] * X[:, 1] - 1.3819 * X[:, 1]
    return X, y + rng.normal(0, 0.01 * y.std(), rows), ["x0", "x1"]


def friedman(rows=500, seed=6):
    """Friedman's first test function with unit noise (about 20% of y's spread)."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(0, 1, (rows, 5))
    y = 10 * np.sin(np.pi * X[:, 0] * X[:, 1]) + 20 * (X[:, 2] - 0.5) ** 2 + 10 * X[:, 3] + 5 * X[:, 4]
    return X, y + rng.normal(0, 1, rows), [f"x{i}" for i in range(5)]


TABLES = {"diabetes": diabetes, "product": product, "friedman": friedman}


def simple_values(v):
    """The simple values v equals to within 1e-9 (integers left out)."""
    found = []
    for name, base in (("", 1.0), ("pi", math.pi), ("e", math.e), ("/pi", 1 / math.pi), ("/e", 1 / math.e)):
        for q in range(1, 13):
            p = round(v / base * q)
            if p and abs(p) <= 1000 and abs(p / q * base - v) <= 1e-9 * abs(v) and (q > 1 or base != 1.0):
                found.append(f"{p}/{q}{name}")
                break
    return found


def snapped_constants(formula):
    numbers = re.findall(r"(?<![\^\w.])\d+\.\d+(?:e[+-]?\d+)?", formula)
    return [n for n in numbers if simple_values(float(n))]


def write_csv(path, X, y, names):
    with open(path, "w") as f:
        f.write(",".join(names + ["y"]) + "\n")
        for row, t in zip(X, y):
            f.write(",".join(repr(float(v)) for v in row) + f",{float(t)!r}\n")


def run(name, seconds, cores, seed, metric, binary):
    X, y, names = TABLES[name]()
    Xtr, Xte, ytr, yte = train_test_split(X, y, test_size=0.25, random_state=0)
    with tempfile.TemporaryDirectory() as d:
        train, test = os.path.join(d, "train.csv"), os.path.join(d, "test.csv")
        write_csv(train, Xtr, ytr, names)
        write_csv(test, Xte, yte, names)
        out = subprocess.run([binary, train, "--seconds", str(seconds), "--cores", str(cores), "--seed", str(seed),
                              "--metric", str(metric), "--json"], capture_output=True, text=True, check=True).stdout
    result = json.loads(out)
    columns = {n: Xte[:, i] for i, n in enumerate(names)}
    r2 = []
    for e in result["front"]:
        try:
            with np.errstate(all="ignore"):
                pred = np.broadcast_to(eval(e["python"], {"np": np}, dict(columns)), yte.shape)
            r2.append(r2_score(yte, pred) if np.all(np.isfinite(pred)) else -math.inf)
        except Exception:
            r2.append(-math.inf)
    chosen = result["chosen"]
    ols = r2_score(yte, LinearRegression().fit(Xtr, ytr).predict(Xte))
    snaps = sorted({c for e in result["front"] for c in snapped_constants(e["formula"])})
    return {"table": name, "rows": len(y), "chosen": result["front"][chosen]["formula"],
            "chosen_complexity": result["front"][chosen]["complexity"], "chosen_r2": r2[chosen],
            "best_r2": max(r2), "ols_r2": ols, "front": len(r2), "snapped": snaps}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=60)
    parser.add_argument("--cores", type=int, default=2)
    parser.add_argument("--tables", default=",".join(TABLES))
    parser.add_argument("--seeds", default="1", help="the searches' seeds, comma-separated (default 1)")
    parser.add_argument("--metric", type=int, default=1, help="glimra-search's --metric (default 1, squared error)")
    parser.add_argument("--binary", default=os.path.join(os.environ.get("GLIMRA_BUILD_DIR", os.path.join(ROOT, "build")),
                                                         "src", "glimra-search"))
    args = parser.parse_args()
    print("| table | seed | rows | chosen (complexity) | chosen test R^2 | best test R^2 on the front | least squares R^2 | snapped constants |")
    print("|---|---|---|---|---|---|---|---|")
    ok = True
    for name, seed in ((n, int(s)) for n in args.tables.split(",") for s in args.seeds.split(",")):
        r = run(name, args.seconds, args.cores, seed, args.metric, args.binary)
        print(f"| {r['table']} | {seed} | {r['rows']} | `{r['chosen']}` ({r['chosen_complexity']:g}) | {r['chosen_r2']:.4f} | "
              f"{r['best_r2']:.4f} | {r['ols_r2']:.4f} | {', '.join(r['snapped']) or 'none'} |", flush=True)
        ok = ok and r["chosen_r2"] >= r["best_r2"] - 0.02 and r["chosen_r2"] >= r["ols_r2"] and not r["snapped"]
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
