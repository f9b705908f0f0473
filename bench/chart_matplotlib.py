#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The peer of duskel_chart for bench/run.py: the same pictures of a plain data file as a
scripting observer would make them with numpy and matplotlib.

    chart_matplotlib.py curve FILE OUT.png    MPSAS and NELM against time, temperature below
    chart_matplotlib.py nights FILE OUT.png   a heat map: a column per night, time of night down
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402


def read(path):
    with open(path) as f:
        next(f)  # the header line
        fields = [line.split() for line in f if line.strip()]
    stamps = np.array([d + "T" + t for d, t, *_ in fields], dtype="datetime64[s]")
    values = np.array([row[2:5] for row in fields], dtype=float)
    return stamps, values[:, 0], values[:, 1], values[:, 2]


def curve(stamps, mpsas, nelm, temp, out):
    figure, (top, bottom) = plt.subplots(2, 1, figsize=(12, 7), dpi=100, sharex=True,
                                         gridspec_kw={"height_ratios": [3.5, 1]})
    top.plot(stamps, mpsas, color="#1e50c8", linewidth=1.5)
    top.set_ylabel("MPSAS")
    right = top.twinx()
    right.plot(stamps, nelm, color="#e68c14", linewidth=1)
    right.set_ylabel("NELM")
    bottom.plot(stamps, temp, color="#c82828", linewidth=1.5)
    bottom.set_ylabel("Temp C")
    top.set_title(f"{stamps[0].astype('datetime64[D]')} to {stamps[-1].astype('datetime64[D]')}")
    figure.savefig(out)


def nights(stamps, mpsas, out):
    # Nights run from noon to noon; one cell a minute of the night.
    shifted = stamps - np.timedelta64(12, "h")
    night = shifted.astype("datetime64[D]")
    minute = ((shifted - night) // np.timedelta64(1, "m")).astype(int)
    first = night.min()
    column = (night - first).astype(int)
    grid = np.full((24 * 60, column.max() + 1), np.nan)
    grid[minute, column] = mpsas
    figure, axes = plt.subplots(figsize=(12, 7), dpi=100)
    image = axes.imshow(grid, aspect="auto", cmap="magma_r", vmin=mpsas.max() - 6, vmax=mpsas.max(),
                        interpolation="nearest")
    figure.colorbar(image, ax=axes, label="MPSAS")
    axes.set_title(f"{first} to {night.max()}")
    figure.savefig(out)


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("curve", "nights"):
        print(__doc__, file=sys.stderr)
        return 2
    stamps, mpsas, nelm, temp = read(sys.argv[2])
    if sys.argv[1] == "curve":
        curve(stamps, mpsas, nelm, temp, sys.argv[3])
    else:
        nights(stamps, mpsas, sys.argv[3])
    return 0


if __name__ == "__main__":
    sys.exit(main())
