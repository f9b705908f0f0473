#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""The collector's ingest rate beside mosquitto_sub's. Stations' readings (the logger's
JSON, one a minute of a night each) are queued at a local Mosquitto for a persistent
session first; then the receiver is started and timed until it has them all: the
collector into SQLite and into a throwaway PostgreSQL cluster, mosquitto_sub writing
them to /dev/null. The counts are then checked station by station."""

import argparse
import os
import pathlib
import shutil
import socket
import sqlite3
import subprocess
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
PG = pathlib.Path("/usr/lib/postgresql/15/bin")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    def __init__(self, folder):
        self.port = free_port()
        conf = folder / "mosquitto.conf"
        conf.write_text(f"listener {self.port} 127.0.0.1\nallow_anonymous true\nuser root\n"
                        "max_queued_messages 0\nmax_inflight_messages 1000\npersistence false\n")
        self.process = subprocess.Popen(["mosquitto", "-c", str(conf)], stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.1).close()
                return
            except OSError:
                time.sleep(0.02)
        raise RuntimeError("no broker")

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Postgres:
    def __init__(self):
        # A folder of its own: the server's user must reach it.
        self.dir = pathlib.Path(tempfile.mkdtemp())
        self.port = free_port()
        self.as_user = ["runuser", "-u", "postgres", "--"] if os.geteuid() == 0 else []
        if os.geteuid() == 0:
            shutil.chown(self.dir, "postgres")
        subprocess.run(self.as_user + [str(PG / "initdb"), "-D", str(self.dir / "data"), "-A", "trust",
                                       "-U", "duskel", "--no-sync"], check=True, capture_output=True)
        subprocess.run(self.as_user + [str(PG / "pg_ctl"), "-D", str(self.dir / "data"), "-l", str(self.dir / "log"),
                                       "-o", f"-p {self.port} -k {self.dir} -c listen_addresses=127.0.0.1",
                                       "-w", "start"], check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)

    def query(self, sql):
        return subprocess.run([str(PG / "psql"), "-h", "127.0.0.1", "-p", str(self.port), "-U", "duskel", "-d", "postgres",
                               "-Atw", "-c", sql], check=True, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=30).stdout

    def stop(self):
        subprocess.run(self.as_user + [str(PG / "pg_ctl"), "-D", str(self.dir / "data"), "-m", "fast", "stop"],
                       capture_output=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def publish(build, broker, stations, readings):
    out = subprocess.run([str(build / "bench" / "duskel_bench"), "network-publish", "127.0.0.1", str(broker.port),
                          "net", str(stations), str(readings)], check=True, capture_output=True, text=True).stdout
    return float(out.split()[-1])


def collector(build, broker, db, config, folder):
    return subprocess.Popen([str(build / "src" / "duskel_collector"), "--mqtt", f"mqtt://127.0.0.1:{broker.port}/net",
                             "--db", db, "--config", str(config)], cwd=folder, stderr=open(folder / "collector.log", "a"))


def timed_collector(build, folder, db, count_rows, per_station, stations, readings):
    broker = Broker(folder)
    config = folder / "collector.ini"
    config.write_text("[collector]\nclient_id=bench\ndb_user=duskel\nbatch=5000\ncommit_ms=200\nflood_burst=100000000\n")
    first = collector(build, broker, db, config, folder)  # makes the schema and the session
    time.sleep(1.0)
    first.terminate()
    first.wait()
    publish(build, broker, stations, readings)
    total = stations * readings
    started = time.perf_counter()
    process = collector(build, broker, db, config, folder)
    while (stored := count_rows()) < total:
        if process.poll() is not None:
            raise RuntimeError(f"{db}: the collector ended: " + (folder / "collector.log").read_text()[-2000:])
        if time.perf_counter() - started > 600:
            raise RuntimeError(f"{db}: {stored} of {total} readings stored after 10 minutes")
        time.sleep(0.1)
    elapsed = time.perf_counter() - started
    process.terminate()
    process.wait()
    broker.stop()
    counts = per_station()
    ok = len(counts) == stations and all(c == readings for c in counts.values())
    return total / elapsed, ok


def timed_mosquitto_sub(build, folder, stations, readings):
    broker = Broker(folder)
    command = ["mosquitto_sub", "-p", str(broker.port), "-q", "1", "-c", "-i", "rawsub", "-t", "net/+"]
    subprocess.run(command + ["-W", "1"], capture_output=True)  # the session, then away
    publish(build, broker, stations, readings)
    total = stations * readings
    started = time.perf_counter()
    with open(os.devnull, "w") as null:
        subprocess.run(command + ["-C", str(total)], stdout=null, check=True)
    elapsed = time.perf_counter() - started
    broker.stop()
    return total / elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=str(ROOT / "build" / "release"))
    parser.add_argument("--stations", type=int, default=1000)
    parser.add_argument("--readings", type=int, default=720)
    args = parser.parse_args()
    build = pathlib.Path(args.build).resolve()
    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        folder = pathlib.Path(tmp)
        results["mosquitto_sub"] = (timed_mosquitto_sub(build, folder, args.stations, args.readings), True)
        path = folder / "net.sqlite"

        def sqlite_count():
            try:
                with sqlite3.connect(path, timeout=10) as db:
                    return db.execute("SELECT count(*) FROM readings").fetchone()[0]
            except sqlite3.Error:
                return 0

        def sqlite_stations():
            with sqlite3.connect(path) as db:
                return dict(db.execute("SELECT instrument_id, count(*) FROM readings GROUP BY instrument_id"))

        results["SQLite"] = timed_collector(build, folder, f"sqlite:{path}", sqlite_count, sqlite_stations,
                                            args.stations, args.readings)
        pg = Postgres()
        try:
            def pg_count():
                try:
                    return int(pg.query("SELECT count(*) FROM readings").strip() or 0)
                except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
                    return 0

            def pg_stations():
                rows = pg.query("SELECT instrument_id, count(*) FROM readings GROUP BY instrument_id")
                return {line.split("|")[0]: int(line.split("|")[1]) for line in rows.splitlines() if line}

            results["PostgreSQL"] = timed_collector(build, folder, f"postgresql://127.0.0.1:{pg.port}/postgres",
                                                    pg_count, pg_stations, args.stations, args.readings)
        finally:
            pg.stop()
    raw = results["mosquitto_sub"][0]
    print(f"{args.stations} stations x {args.readings} readings = {args.stations * args.readings}")
    for name, (rate, ok) in results.items():
        print(f"{name}: {rate:.0f} readings/s, ratio to mosquitto_sub {raw / rate:.2f}, "
              f"counts by station {'exact' if ok else 'WRONG'}")


if __name__ == "__main__":
    main()
