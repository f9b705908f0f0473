#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The arm64 package's programs, as installed, run under qemu's user emulation on the
# amd64 machine that built them, against amd64 partners from the development build: the
# logger's version and one reading from a simulated meter on a pseudo-terminal; the
# chart's summary and pictures of fixed nights, byte for byte the amd64 chart's; the
# collector storing one reading from a local broker into SQLite.
#
#   tests/arm64_smoke_test.sh ARM64_PACKAGE AMD64_BUILD
#
# AMD64_BUILD holds src/duskel_meter_sim, src/duskel_chart and bench/duskel_bench. Each
# step is bounded in time; the first that fails ends the test with exit 1.

# shellcheck disable=SC2317 # functions called through wait_for and the exit trap
set -euo pipefail
if [[ $# -ne 2 ]]; then
    echo "usage: tests/arm64_smoke_test.sh ARM64_PACKAGE AMD64_BUILD" >&2
    exit 2
fi
package=$1
amd64=$(cd "$2" && pwd)
broker=$(command -v mosquitto || echo /usr/sbin/mosquitto)
for tool in qemu-aarch64-static "$broker" mosquitto_pub mosquitto_sub timeout dpkg-deb; do
    command -v "$tool" >/dev/null || { echo "arm64 smoke test: $tool is not installed" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/arm64_smoke.XXXXXX")
pids=()
cleanup() {
    ((${#pids[@]} == 0)) || kill "${pids[@]}" 2>/dev/null || true
    ((${#pids[@]} == 0)) || wait "${pids[@]}" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
export LC_ALL=C.UTF-8 TZ=Europe/Berlin
fail() { echo "arm64 smoke test: $*" >&2; exit 1; }

# The arm64 libraries of multiarch, the ones the package depends on (see
# cmake/aarch64-linux-gnu.cmake for why not /usr/aarch64-linux-gnu).
dpkg-deb -x "$package" "$work/root"
arm64() { # PROGRAM ARGS...: the packaged program, under emulation, for at most a minute
    local program=$1
    shift
    timeout 60 qemu-aarch64-static -L / "$work/root/usr/bin/$program" "$@"
}
wait_for() { # SECONDS COMMAND...: until the command succeeds
    local tries=$(($1 * 10))
    shift
    while ((tries-- > 0)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# --- the logger -----------------------------------------------------------------------
version=$(arm64 duskel_logger --version) || fail "duskel_logger --version failed"
expected=$(dpkg-deb -f "$package" Version)
[[ $version == "duskel_logger ${expected%-*}" ]] || fail "duskel_logger --version says \"$version\", not ${expected%-*}"

"$amd64/src/duskel_meter_sim" --link "$work/meter" --seed 7 >"$work/sim.out" 2>&1 &
pids+=($!)
wait_for 10 test -e "$work/meter" || fail "the simulated meter made no device"
printf '[timing]\nreply_wait_ms=200\nline_quiet_ms=200\nsettle_ms=200\n' >"$work/logger.ini"
row=$(arm64 duskel_logger --port "$work/meter" --once --config "$work/logger.ini") ||
    fail "duskel_logger --once against the simulated meter failed"
[[ $row =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ +[0-9]+\.[0-9]{2}\ +-?[0-9]+\.[0-9]{2}\ +-?[0-9]+\.[0-9]$ ]] ||
    fail "duskel_logger --once gave no row: \"$row\""
echo "duskel_logger: $version; one reading: $row"

# --- the chart ------------------------------------------------------------------------
# A night and a month of the simulated sky, the same wherever they are made.
"$amd64/bench/duskel_bench" night "$work/night.dat"
"$amd64/bench/duskel_bench" month "$work/month.dat"
charts() { # CHART... OUT: the summary, its standard error and the pictures into OUT
    local out=${*: -1}
    local chart=("${@:1:$#-1}")
    mkdir -p "$out"
    "${chart[@]}" --summary "$work/night.dat" "$work/month.dat" --lat 52.5 --lon 13.4 \
        >"$out/summary.txt" 2>"$out/summary.err"
    "${chart[@]}" --nights "$work/month.dat" -o "$out/heat-map.png"
    "${chart[@]}" --nights "$work/month.dat" -o "$out/heat-map.svg"
    "${chart[@]}" "$work/night.dat" --lat 52.5 --lon 13.4 -o "$out/night.svg"
}
charts "$amd64/src/duskel_chart" "$work/amd64"
charts arm64 duskel_chart "$work/arm64"
# The night's chart as PNG is left out: Qt's raster engine smooths the curve's edges by
# another code path on each processor, a pixel's shade apart.
for output in summary.txt summary.err heat-map.png heat-map.svg night.svg; do
    cmp "$work/amd64/$output" "$work/arm64/$output" || fail "duskel_chart's $output differs from amd64's"
done
[[ $(grep -c ' readings, ' "$work/arm64/summary.txt") -ge 30 ]] || fail "the summary holds too few nights"
echo "duskel_chart: the summary and the pictures are byte for byte amd64's"

# --- the collector --------------------------------------------------------------------
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=0
for _ in 1 2 3 4 5 6 7 8 9 10; do
    candidate=$((20000 + RANDOM % 30000))
    port_free "$candidate" || continue
    printf 'listener %d 127.0.0.1\nallow_anonymous true\n' "$candidate" >"$work/mosquitto.conf"
    "$broker" -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
    broker_pid=$!
    pids+=("$broker_pid")
    if wait_for 5 port_open "$candidate"; then
        port=$candidate
        break
    fi
done
((port != 0)) || fail "cannot start mosquitto on a loopback port"

# Not through arm64(): the signal below is for timeout itself, which passes it on.
timeout 120 qemu-aarch64-static -L / "$work/root/usr/bin/duskel_collector" --mqtt "mqtt://127.0.0.1:$port/net" \
    --db "sqlite:$work/net.sqlite" 2>"$work/collector.err" &
collector=$!
pids+=("$collector")
# Retained, so that the collector gets it whether it subscribes before or after.
reading='{"counts":0,"elevation":80,"frequency":5915,"instrument_id":"cork-hill","latitude":52.2533,"local":"2024-03-09T21:40:05.000+01:00","longitude":-8.3605,"mpsas":21.34,"nelm":6.3,"temperature":12.5,"utc":"2024-03-09T20:40:05.000Z"}'
mosquitto_pub -h 127.0.0.1 -p "$port" -q 1 -r -t net/cork-hill -m "$reading"
# The collector publishes the station's stored mark once the reading is committed.
mark=$(mosquitto_sub -h 127.0.0.1 -p "$port" -C 1 -W 60 -t net/cork-hill/stored) ||
    fail "the collector published no stored mark: $(cat "$work/collector.err")"
[[ $mark == *'"utc":"2024-03-09T20:40:05.000Z"'* ]] || fail "the stored mark is $mark"
kill -TERM "$collector"
status=0
wait "$collector" || status=$?
((status == 0)) || fail "duskel_collector ended with $status after SIGTERM: $(cat "$work/collector.err")"
grep -q 'took 1 readings in this run' "$work/collector.err" || fail "the collector's last line: $(tail -n 1 "$work/collector.err")"
# Read back from SQLite by the collector itself: the row as it was sent.
arm64 duskel_collector --db "sqlite:$work/net.sqlite" --export cork-hill --night 2024-03-09 -o "$work/export.dat" ||
    fail "the export failed"
[[ $(grep -v '^#' "$work/export.dat" | tr -d '\r') == '2024-03-09T20:40:05.000;2024-03-09T21:40:05.000;12.5;0;5915;21.34' ]] ||
    fail "the exported night is not the reading sent: $(grep -v '^#' "$work/export.dat")"
echo "duskel_collector: stored one reading from the broker into SQLite and exported it"
echo "arm64 smoke test passed"
