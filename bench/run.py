#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Builds the release tree and prints the program's speed and footprint figures as a
table, each beside its peer and goal. With --write the table goes into
bench/RESULTS.md too, with the date and the machine."""

import argparse
import json
import datetime
import json
import os
import pathlib
import platform
import shutil
import socket
import statistics
import subprocess
import tempfile
import time
import urllib.request

ROOT = pathlib.Path(__file__).resolve().parent.parent
BENCH = ROOT / "build" / "release" / "bench" / "duskel_bench"


def run(args, env, timeout=300):
    started = time.perf_counter()
    out = subprocess.run([str(BENCH), *args], env=env, capture_output=True, text=True,
                         timeout=timeout, check=True).stdout
    elapsed = time.perf_counter() - started
    values = {}
    for line in out.splitlines():
        name, _, value = line.partition(" ")
        values[name] = float(value)
    return elapsed, values


def startup(env, rounds):
    times = {"duskel": [], "minimal": []}
    memory = {"duskel": [], "minimal": []}
    for _ in range(rounds):
        for kind in times:  # alternated, so that drift touches both alike
            elapsed, values = run(["startup", kind], env)
            times[kind].append(elapsed * 1000)
            memory[kind].append(values["peak_resident_kib"] / 1024)
    return ({k: statistics.median(v) for k, v in times.items()},
            {k: statistics.median(v) for k, v in memory.items()})


def idle_side_by_side(env, seconds):
    processes = [subprocess.Popen([str(BENCH), "idle", kind, str(seconds)], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
                 for kind in ("run", "bare")]
    values = []
    for process in processes:
        out, _ = process.communicate(timeout=seconds + 60)
        values.append(float(out.split()[-1]))
    return values


class Xvfb:
    def __enter__(self):
        for display in range(60, 90):
            if not os.path.exists(f"/tmp/.X{display}-lock"):
                break
        self.process = subprocess.Popen(["Xvfb", f":{display}", "-nolisten", "tcp"],
                                        stderr=subprocess.DEVNULL)
        socket = f"/tmp/.X11-unix/X{display}"
        for _ in range(100):
            if os.path.exists(socket):
                break
            time.sleep(0.05)
        self.display = f":{display}"
        return self

    def __exit__(self, *_):
        self.process.terminate()
        self.process.wait()


def station_page(work, env, add):
    """The station's page served by a logger over a year of daily files, beside
    duskel_chart drawing the same pictures as a new process."""
    folder = work / "station"
    folder.mkdir()
    run(["station-year", str(folder)], env)
    release = ROOT / "build" / "release" / "src"
    sim = subprocess.Popen([str(release / "duskel_meter_sim"), "--seed", "1"], env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    device = sim.stdout.readline().strip()
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    logger = subprocess.Popen([str(release / "duskel_logger"), "--port", device, "--folder", str(folder),
                               "--interval", "600", "--http", str(port)], env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    base = f"http://127.0.0.1:{port}"

    def fetch(path):
        started = time.perf_counter()
        with urllib.request.urlopen(base + path, timeout=60) as answer:
            answer.read()
        return (time.perf_counter() - started) * 1000

    try:
        for _ in range(300):  # until its first reading is in
            try:
                with urllib.request.urlopen(base + "/api/status", timeout=5) as answer:
                    if json.load(answer)["readings"] >= 1:
                        break
            except OSError:
                pass
            time.sleep(0.1)
        first_tonight = fetch("/tonight.svg")
        first_year = fetch("/nights.svg?all")
        first_year_page = fetch("/nights?all")
        timings = {path: statistics.median(fetch(path) for _ in range(30))
                   for path in ("/", "/api/status", "/tonight.svg", "/nights", "/nights?all", "/nights.svg?all")}
    finally:
        logger.terminate()
        logger.wait(30)
        sim.terminate()
        sim.wait(30)

    files = sorted(folder.glob("duskel_*.dat"))
    chart = release / "duskel_chart"

    def drawn(inputs, flags, rounds):
        took = []
        for _ in range(rounds):
            started = time.perf_counter()
            subprocess.run([str(chart), *map(str, inputs), *flags, "-o", str(work / "peer.svg")], env=env,
                           check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            took.append((time.perf_counter() - started) * 1000)
        return statistics.median(took)

    night_peer = drawn(files[-1:], [], 5)
    year_peer = drawn(files, ["--nights"], 3)
    add("station page /, a night of one-minute readings", f"{timings['/']:.1f} ms", "", "< 50 ms (median)",
        timings["/"] < 50)
    add("station page /api/status", f"{timings['/api/status']:.1f} ms", "", "", True)
    add("station page, tonight's chart (SVG, cached)", f"{timings['/tonight.svg']:.1f} ms",
        f"first drawing {first_tonight:.0f} ms; duskel_chart as a new process {night_peer:.0f} ms, "
        f"ratio {timings['/tonight.svg'] / night_peer:.3f}", "< 50 ms (median)", timings["/tonight.svg"] < 50)
    add("station page /nights (30 nights)", f"{timings['/nights']:.1f} ms", "", "", True)
    add("station page /nights?all, a year of nights", f"{timings['/nights?all']:.1f} ms",
        f"first time {first_year_page:.0f} ms (every night summed up once)", "< 300 ms (median)",
        timings["/nights?all"] < 300)
    add("station page, heat map of a year (SVG, cached)", f"{timings['/nights.svg?all']:.1f} ms",
        f"first drawing {first_year:.0f} ms; duskel_chart as a new process {year_peer:.0f} ms, "
        f"ratio {timings['/nights.svg?all'] / year_peer:.3f}", "< 300 ms (median)",
        timings["/nights.svg?all"] < 300)


def machine():
    cpu = platform.processor()
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    return f"{platform.system()} {platform.release()}, {cpu}, {os.cpu_count()} cores"


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--write", action="store_true", help="also write bench/RESULTS.md")
    parser.add_argument("--rounds", type=int, default=15, help="start-ups of each kind")
    parser.add_argument("--idle-seconds", type=int, default=45)
    parser.add_argument("--idle-pairs", type=int, default=5)
    parser.add_argument("--chart-rounds", type=int, default=3, help="alternations of each chart and its peer")
    parser.add_argument("--page-only", action="store_true",
                        help="only the station page's figures (a year of daily files, a logger serving them)")
    parser.add_argument("--chart-only", action="store_true",
                        help="only the duskel_chart figures (the table is printed, not written)")
    parser.add_argument("--trend-only", action="store_true",
                        help="only the duskel_chart --trend figure (the table is printed, not written)")
    parser.add_argument("--trend-rounds", type=int, default=3, help="alternations of the trend and its peer")
    args = parser.parse_args()
    if (args.chart_only or args.trend_only or args.page_only) and args.write:
        parser.error("--chart-only, --trend-only and --page-only give part of the table, which --write would write "
                     "as the whole")

    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release"], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)

    offscreen = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    rows = []

    def add(what, value, peer, goal, ok):
        rows.append((what, value, peer, goal, "met" if ok else "MISSED"))

    with tempfile.TemporaryDirectory() as work:
        os.chdir(work)
        if not args.chart_only and not args.trend_only and not args.page_only:
            for platform_name in ("offscreen", "xcb"):
                if platform_name == "xcb":
                    if not shutil.which("Xvfb"):
                        continue
                    with Xvfb() as x:
                        env = dict(os.environ, QT_QPA_PLATFORM="xcb", DISPLAY=x.display)
                        times, memory = startup(env, args.rounds)
                else:
                    times, memory = startup(offscreen, args.rounds)
                ratio = times["duskel"] / times["minimal"]
                add(f"start-up to first paint ({platform_name})", f"{times['duskel']:.0f} ms",
                    f"{times['minimal']:.0f} ms, ratio {ratio:.2f}", "ratio <= 1.15", ratio <= 1.15)
                mem_ratio = memory["duskel"] / memory["minimal"]
                add(f"peak resident memory ({platform_name})", f"{memory['duskel']:.1f} MiB",
                    f"{memory['minimal']:.1f} MiB, ratio {mem_ratio:.2f}", "ratio <= 1.10", mem_ratio <= 1.10)

            # Both at once, over the same stretch of time, so that drift touches both alike;
            # a few such pairs, since the figures are some milliseconds a minute.
            pairs = [idle_side_by_side(offscreen, args.idle_seconds) for _ in range(args.idle_pairs)]
            w = statistics.median(p[0] for p in pairs)
            b = statistics.median(p[1] for p in pairs)
            ratio = statistics.median(p[0] / p[1] for p in pairs)
            add("CPU while a run waits, per hour", f"{w:.2f} s",
                f"{b:.2f} s (bare 100 ms sleeper), ratio {ratio:.2f} (median of {len(pairs)} pairs)",
                "ratio <= 0.1", ratio <= 0.1)

            _, t = run(["timing"], offscreen)
            add(f"request lateness over {int(t['requests'])} readings", f"max {t['lateness_max_ms']:.1f} ms",
                f"mean {t['lateness_mean_ms']:.1f} ms", "max <= 110 ms, mean near 50 ms",
                t["lateness_max_ms"] <= 110)
            add("event delay during a run", f"p99 {t['event_delay_p99_ms']:.2f} ms",
                f"max {t['event_delay_max_ms']:.2f} ms", "p99 < 20 ms", t["event_delay_p99_ms"] < 20)
            add("close request during a run's wait", f"{t['close_during_wait_ms']:.1f} ms", "", "< 150 ms",
                t["close_during_wait_ms"] < 150)

            _, r = run(["reading"], offscreen)
            add("one reading's own work", f"{r['reading_work_us']:.2f} us", "", "< 5 us", r["reading_work_us"] < 5)

        if args.page_only:
            station_page(pathlib.Path(work), offscreen, add)
            os.chdir(ROOT)
            return print_table(rows, args)
        if not args.trend_only:
            year = pathlib.Path(work) / "year.dat"
            run(["year", str(year)], offscreen)
            chart = ROOT / "build" / "release" / "src" / "duskel_chart"
            peer = ROOT / "bench" / "chart_matplotlib.py"

            def timed(command, rounds):
                took = []
                for _ in range(rounds):
                    started = time.perf_counter()
                    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    took.append(time.perf_counter() - started)
                return took

            # Each picture beside the same picture made with numpy and matplotlib, the two
            # alternated so that the machine's drift touches both alike. matplotlib draws no
            # moon: the heat map with the moon's outline is set beside its plain heat map.
            pictures = (("a year of one-minute readings as a heat map of nights", [], "nights", ""),
                        ("a year of one-minute readings as one curve", ["--curve"], "curve", ""),
                        ("the same heat map with the moon's outline (--lat, --lon)", ["--lat", "52", "--lon", "12.5"],
                         "nights", " (its plain heat map)"))
            for picture, flags, kind, peer_note in pictures:
                ours, theirs = [], []
                for _ in range(args.chart_rounds):
                    ours += timed([str(chart), str(year), "-o", str(year.with_suffix(".png")), *flags], 3)
                    if os.path.exists("/usr/bin/python3"):
                        theirs += timed(["/usr/bin/python3", str(peer), kind, str(year), str(year.with_suffix(".mpl.png"))], 1)
                mine = statistics.median(ours)
                ratio = mine / statistics.median(theirs) if theirs else None
                peer_text = (f"matplotlib{peer_note} {statistics.median(theirs):.2f} s, ratio {ratio:.3f}"
                             if theirs else "matplotlib not installed")
                add(f"duskel_chart, {picture}", f"{mine * 1000:.0f} ms (best {min(ours) * 1000:.0f})", peer_text,
                    "< 200 ms, ratio <= 0.04", mine < 0.2 and ratio is not None and ratio <= 0.04)
        # Five simulated years of one-minute readings in daily files, analysed with every
        # filter on, beside the same analysis written plainly with numpy.
        years = pathlib.Path(work) / "years"
        years.mkdir()
        berlin = dict(offscreen, TZ="Europe/Berlin")
        run(["five-years", str(years)], berlin, timeout=600)
        files = sorted(str(p) for p in years.iterdir())
        row_count = sum(1 for f in files for _ in open(f)) - len(files)
        chart = ROOT / "build" / "release" / "src" / "duskel_chart"
        ours, theirs = [], []
        # The peer needs numpy (Debian's python3-numpy); without it the figure stands alone.
        has_numpy = os.path.exists("/usr/bin/python3") and subprocess.run(
            ["/usr/bin/python3", "-c", "import numpy"], capture_output=True).returncode == 0
        for _ in range(args.trend_rounds):
            started = time.perf_counter()
            answer = subprocess.run([str(chart), "--trend", "--lat", "52", "--lon", "12.5", "--json", "-o",
                                     str(pathlib.Path(work) / "trend.png"), *files], env=berlin, check=True,
                                    capture_output=True, text=True).stdout
            ours.append(time.perf_counter() - started)
            if has_numpy:
                started = time.perf_counter()
                peer_answer = subprocess.run(["/usr/bin/python3", str(ROOT / "bench" / "trend_numpy.py"), "52",
                                              "12.5", "Europe/Berlin", *files], env=berlin, check=True,
                                             capture_output=True, text=True).stdout
                theirs.append(time.perf_counter() - started)
        mine = statistics.median(ours)
        print("trend:", " ".join(f"{v:.2f}" for v in ours), "numpy:", " ".join(f"{v:.2f}" for v in theirs))
        got = json.loads(answer)
        peer_text = "numpy not run"
        if theirs:
            peer = json.loads(peer_answer)
            peer_text = (f"numpy {statistics.median(theirs):.2f} s, ratio {mine / statistics.median(theirs):.2f}; "
                         f"it found {peer['corrected']:+.4f}")
        add(f"duskel_chart --trend, five years of one-minute readings ({row_count / 1e6:.2f} M rows, "
            f"{len(files)} files), every filter on, with the picture",
            f"{mine:.2f} s (best {min(ours):.2f}): {got['corrected']:+.4f} ± {got['corrected_error']:.4f} "
            f"MPSAS/yr, ageing {got['ageing']:+.4f} (injected -0.05, +0.02)", peer_text, "< 2 s", mine < 2)
        if not args.chart_only and not args.trend_only:
            if shutil.which("mosquitto") or os.path.exists("/usr/sbin/mosquitto"):
                _, m = run(["mqtt-drain"], offscreen)
                week = 7 * 24 * 60 / m["readings_per_second"]
                add("MQTT spool drained to a local broker", f"{m['readings_per_second']:.0f} readings/s",
                    f"10,000 spooled readings in {m['seconds']:.2f} s; a week offline in {week:.0f} s",
                    "a week offline in seconds (>= 1,000/s)", m["readings_per_second"] >= 1000)
            # The station's start after a long outage: its spool at the bound, loaded in a
            # process of its own each time (the median of five).
            spool = pathlib.Path(work) / "spool"
            spool.mkdir()
            _, written = run(["spool-write", str(spool)], offscreen)
            loads = [run(["spool-load", str(spool)], offscreen)[1] for _ in range(5)]
            load_ms = statistics.median(v["load_ms"] for v in loads)
            cpu_ms = statistics.median(v["load_cpu_ms"] for v in loads)
            peak = statistics.median(v["peak_resident_kib"] for v in loads) / 1024
            before = statistics.median(v["resident_before_kib"] for v in loads) / 1024
            add("MQTT spool of 100,000 readings loaded at start",
                f"{load_ms:.0f} ms ({cpu_ms:.0f} ms CPU), peak {peak:.1f} MiB resident",
                f"{before:.1f} MiB resident before the load; a file of {written['bytes'] / 1e6:.1f} MB",
                "< 1 s and < 32 MiB", load_ms < 1000 and peak < 32)
        if not args.chart_only and not args.trend_only:
            station_page(pathlib.Path(work), offscreen, add)
        os.chdir(ROOT)
    print_table(rows, args)


def print_table(rows, args):
    header = ("figure", "value", "peer", "goal", "")
    widths = [max(len(str(row[i])) for row in rows + [header]) for i in range(5)]
    lines = ["| " + " | ".join(str(c).ljust(w) for c, w in zip(header, widths)) + " |",
             "|" + "|".join("-" * (w + 2) for w in widths) + "|"]
    lines += ["| " + " | ".join(str(c).ljust(w) for c, w in zip(row, widths)) + " |" for row in rows]
    table = "\n".join(lines)
    print(table)
    if args.write:
        stamp = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
        results = ROOT / "bench" / "RESULTS.md"
        # The sections after the table (notes, fuzzing, the collector's ingest) are
        # written by hand and kept.
        kept = results.read_text() if results.exists() else ""
        kept = kept[kept.index("\n## ") + 1:] if "\n## " in kept else ""
        results.write_text(
            f"# Measured figures\n\nRun on {stamp} on {machine()} with `bench/run.py --write`"
            f" ({args.rounds} start-ups of each kind, {args.idle_pairs} x {args.idle_seconds} s of waiting).\n\n{table}\n"
            + ("\n" + kept if kept else ""))


if __name__ == "__main__":
    main()
