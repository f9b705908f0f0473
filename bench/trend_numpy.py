#!/usr/bin/python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The peer of duskel_chart --trend for bench/run.py: the same analysis of a folder of
plain daily files written plainly with numpy, as a scripting observer would: the sun and
the moon from the almanac's low-precision formulas (0.01 and 0.3 degrees), the zenith's
galactic latitude without precession, each file's local times placed by the offset of
its first row.

    trend_numpy.py LAT LON ZONE FILE...    prints the answer as JSON
"""

import json
import sys
import zoneinfo
from datetime import datetime

import numpy as np

RAD = np.pi / 180.0
YEAR = 365.2425 * 86400.0


def read(paths, zone):
    stamps, locals_, values = [], [], []
    for path in paths:
        with open(path) as f:
            next(f)  # the header line
            tokens = f.read().split()
        if not tokens:
            continue
        local = np.array([d + "T" + t for d, t in zip(tokens[0::5], tokens[1::5])], dtype="datetime64[s]")
        first = datetime.fromisoformat(tokens[0] + " " + tokens[1]).replace(tzinfo=zone)
        offset = first.utcoffset().total_seconds()
        stamps.append(local.astype(np.int64) - offset)
        locals_.append(local.astype(np.int64))
        values.append(np.array(tokens[2::5], dtype=float))
    t = np.concatenate(stamps).astype(float)
    local = np.concatenate(locals_)
    m = np.concatenate(values)
    order = np.argsort(t, kind="stable")
    t, local, m = t[order], local[order], m[order]
    keep = np.concatenate(([True], np.diff(t) > 0))
    return t[keep], local[keep], m[keep]


def sidereal(t, lon):
    n = t / 86400.0 + 2440587.5 - 2451545.0
    return (280.46061837 + 360.98564736629 * n + lon) % 360.0


def altitude(ra, dec, t, lat, lon):
    h = (sidereal(t, lon) - ra) * RAD
    return np.arcsin(np.sin(lat * RAD) * np.sin(dec * RAD) + np.cos(lat * RAD) * np.cos(dec * RAD) * np.cos(h)) / RAD


def sun_altitude(t, lat, lon):
    n = t / 86400.0 + 2440587.5 - 2451545.0
    g = (357.528 + 0.9856003 * n) * RAD
    ecliptic = (280.460 + 0.9856474 * n + 1.915 * np.sin(g) + 0.020 * np.sin(2 * g)) * RAD
    obliquity = (23.439 - 4e-7 * n) * RAD
    ra = np.arctan2(np.cos(obliquity) * np.sin(ecliptic), np.cos(ecliptic)) / RAD
    dec = np.arcsin(np.sin(obliquity) * np.sin(ecliptic)) / RAD
    return altitude(ra, dec, t, lat, lon)


def moon_altitude(t, lat, lon):
    c = (t / 86400.0 + 2440587.5 - 2451545.0) / 36525.0

    def s(a, b):
        return np.sin((a + b * c) * RAD)

    lam = (218.32 + 481267.881 * c + 6.29 * s(135.0, 477198.87) - 1.27 * s(259.3, -413335.36)
           + 0.66 * s(235.7, 890534.22) + 0.21 * s(269.9, 954397.74) - 0.19 * s(357.5, 35999.05)
           - 0.11 * s(186.5, 966404.03)) * RAD
    beta = (5.13 * s(93.3, 483202.02) + 0.28 * s(228.2, 960400.89) - 0.28 * s(318.3, 6003.15)
            - 0.17 * s(217.6, -407332.21)) * RAD
    x = np.cos(beta) * np.cos(lam)
    y = 0.9175 * np.cos(beta) * np.sin(lam) - 0.3978 * np.sin(beta)
    z = 0.3978 * np.cos(beta) * np.sin(lam) + 0.9175 * np.sin(beta)
    geocentric = altitude(np.arctan2(y, x) / RAD, np.arcsin(z) / RAD, t, lat, lon)
    return geocentric - np.arcsin(np.sin(0.9507 * RAD) * np.cos(geocentric * RAD)) / RAD


def zenith_galactic_latitude(t, lat, lon):
    ra = sidereal(t, lon) * RAD
    pole_ra, pole_dec = 192.85948 * RAD, 27.12825 * RAD
    return np.arcsin(np.sin(lat * RAD) * np.sin(pole_dec)
                     + np.cos(lat * RAD) * np.cos(pole_dec) * np.cos(ra - pole_ra)) / RAD


def window_mean_steps(t, m, half):
    """The mean absolute step within half seconds either side, and the steps' count."""
    gaps = np.diff(t)
    counted = gaps <= 3 * np.median(gaps)
    sums = np.concatenate(([0.0], np.cumsum(np.where(counted, np.abs(np.diff(m)), 0.0))))
    counts = np.concatenate(([0], np.cumsum(counted)))
    first = np.searchsorted(t, t - half, side="left")
    last = np.searchsorted(t, t + half, side="right") - 1
    pairs = counts[last] - counts[first]
    return (sums[last] - sums[first]) / np.maximum(pairs, 1), pairs


def fit(x, y):
    a = np.c_[np.ones_like(x), x, np.sin(2 * np.pi * x), np.cos(2 * np.pi * x)]
    beta = np.linalg.lstsq(a, y, rcond=None)[0]
    residual = y - a @ beta
    covariance = residual @ residual / (len(x) - 4) * np.linalg.inv(a.T @ a)
    return beta, np.sqrt(covariance[1, 1])


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    lat, lon, zone = float(sys.argv[1]), float(sys.argv[2]), zoneinfo.ZoneInfo(sys.argv[3])
    t, local, m = read(sys.argv[4:], zone)
    night = (local - 43200) // 86400  # a night runs from local noon to noon
    sun = sun_altitude(t, lat, lon)
    moon = moon_altitude(t, lat, lon)
    removed = {}
    dark = sun < -18
    removed["sun"] = int((~dark).sum())
    moonless = dark & (moon < -5)
    removed["moon"] = int((dark & ~moonless).sum())
    dt, dm, dn = t[moonless], m[moonless], night[moonless]
    steps, pairs = window_mean_steps(dt, dm, 1800.0)
    steady = (pairs >= 10) & (steps <= 0.06)
    # The darkness test against the clear-sky level of the nights within half a year.
    nights, starts = np.unique(dn, return_index=True)
    medians = np.array([np.median(v) if len(v) >= 10 else np.nan
                        for v in np.split(np.where(steady, dm, np.nan), starts[1:])
                        for v in [v[~np.isnan(v)]]])
    centres = np.array([np.mean(v) for v in np.split(dt, starts[1:])])
    levels = np.full(len(nights), -np.inf)
    for i, centre in enumerate(centres):
        around = medians[(np.abs(centres - centre) <= YEAR / 2) & ~np.isnan(medians)]
        if len(around) >= 10:
            levels[i] = min(np.sort(around)[::-1][(len(around) + 9) // 10 - 1], 22.0)
    clear = steady & (dm >= levels[np.searchsorted(nights, dn)] - 0.5)
    removed["clouds"] = int((~clear).sum())
    away = np.abs(zenith_galactic_latitude(dt, lat, lon)) >= 20
    removed["milky_way"] = int((clear & ~away).sum())
    kept = clear & away
    kt, km, kn = dt[kept], dm[kept], dn[kept]
    nights, starts, counts = np.unique(kn, return_index=True, return_counts=True)
    values = [(np.mean(a), np.median(b)) for a, b in zip(np.split(kt, starts[1:]), np.split(km, starts[1:]))]
    full = counts >= 20
    removed["short_nights"] = int(counts[~full].sum())
    nt = np.array([v[0] for v in values])[full]
    nm = np.array([v[1] for v in values])[full]
    x = (nt - nt[0]) / YEAR
    beta, error = fit(x, nm)
    # Theil-Sen of the medians of months with three nights or more.
    month = (nights[full] * 86400).astype("datetime64[s]").astype("datetime64[M]")
    months, month_starts, month_counts = np.unique(month, return_index=True, return_counts=True)
    mx = np.array([np.mean(v) for v in np.split(x, month_starts[1:])])[month_counts >= 3]
    my = np.array([np.median(v) for v in np.split(nm, month_starts[1:])])[month_counts >= 3]
    i, j = np.triu_indices(len(mx), 1)
    theil_sen = float(np.median((my[j] - my[i]) / (mx[j] - mx[i])))

    # The ageing from the clear twilight with the sun from -9 to -7 degrees.
    band = np.flatnonzero((sun >= -9) & (sun < -7) & (moon < -5))
    gaps = np.diff(t)
    limit = 3 * np.median(gaps)
    first = np.searchsorted(t, t[band] - 900.0, side="left")
    last = np.searchsorted(t, t[band] + 900.0, side="right") - 1
    good = []
    for k, (a, b) in enumerate(zip(first, last)):
        step = np.diff(m[a:b + 1])[gaps[a:b] <= limit]
        if len(step) >= 10 and np.mean(np.abs(step - np.median(step))) <= 0.06:
            good.append(k)
    band = band[good]
    bt, bm, ba = t[band], m[band], sun[band] + 8.0
    twilight = np.concatenate(([0], np.cumsum(np.diff(bt) > 7200)))
    ids, tw_starts, tw_counts = np.unique(twilight, return_index=True, return_counts=True)
    enough = np.isin(twilight, ids[tw_counts >= 5])
    bt, bm, ba, twilight = bt[enough], bm[enough], ba[enough], twilight[enough]
    ids, tw_starts = np.unique(twilight, return_index=True)

    def demean(v):
        return v - np.repeat([np.mean(p) for p in np.split(v, tw_starts[1:])], np.diff(np.r_[tw_starts, len(v)]))

    design = np.c_[demean(ba), demean(ba * ba)]
    gradient = np.linalg.lstsq(design, demean(bm), rcond=None)[0]
    level = bm - gradient[0] * ba - gradient[1] * ba * ba
    tx = np.array([np.mean(p) for p in np.split((bt - nt[0]) / YEAR, tw_starts[1:])])
    ty = np.array([np.mean(p) for p in np.split(level, tw_starts[1:])])
    for _ in range(2):
        ab, _ = fit(tx, ty)
        r = ty - np.c_[np.ones_like(tx), tx, np.sin(2 * np.pi * tx), np.cos(2 * np.pi * tx)] @ ab
        inside = np.abs(r - np.median(r)) <= 3 * 1.4826 * np.median(np.abs(r - np.median(r)))
        tx, ty = tx[inside], ty[inside]
    ageing, ageing_error = fit(tx, ty)
    corrected = beta[1] - ageing[1]
    print(json.dumps({
        "nights": int(full.sum()), "slope": beta[1], "slope_error": error, "ageing": ageing[1],
        "ageing_error": ageing_error, "corrected": corrected,
        "corrected_error": float(np.hypot(error, ageing_error)),
        "radiance_percent_per_year": (10 ** (-0.4 * corrected) - 1) * 100, "theil_sen": theil_sen,
        "natural_median": float(np.median(nm)), "natural_darkest10": float(np.quantile(nm, 0.9)),
        "removed": removed}))
    return 0


if __name__ == "__main__":
    sys.exit(main())
