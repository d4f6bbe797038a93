#!/usr/bin/env python3
"""Fits a formula to a CSV file with a local glimra-server and saves the front plot.

    PYTHONPATH=clients/python python3 examples/fit_csv.py examples/quadratic.csv --seconds 20 --plot front.png

The last column is the output, the others are the inputs; the first line names them.
"""

import argparse

import matplotlib

matplotlib.use("Agg")

import pandas as pd  # noqa: E402

import glimra  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("csv", nargs="?", default="examples/quadratic.csv")
    parser.add_argument("--seconds", type=float, default=20)
    parser.add_argument("--cores", type=int, default=None)
    parser.add_argument("--plot", default="front.png", help="where to save the front plot (PNG)")
    args = parser.parse_args()

    table = pd.read_csv(args.csv)
    X, y = table.iloc[:, :-1], table.iloc[:, -1]
    model = glimra.Regressor(seconds=args.seconds, cores=args.cores)
    try:
        model.fit(X, y)
    finally:
        model.close()
    print(model.front_[["complexity", "error", "formula"]].to_string())
    print(f"\nchosen: {table.columns[-1]} = {model.sympy()}    R^2 = {model.score(X, y):.9f}")
    ax = model.plot_front()
    ax.set_title(f"Pareto front for {args.csv}")
    ax.figure.savefig(args.plot, dpi=100)
    print(f"front plot saved to {args.plot}")


if __name__ == "__main__":
    main()
