#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
#
# Runs two builds of this project on the same fixed inputs and compares what they write
# byte for byte: the chart (SVG pictures, summaries and their standard error), the
# logger's data files in each layout and its published MQTT readings, and the files
# duskel_bench writes with the logger's own writers. A developer's tool for a change
# that must not change any output; not run by ctest.
#
#   tests/compare_outputs.sh BEFORE_BUILD AFTER_BUILD
#
# Each build folder holds src/duskel_chart, src/duskel_logger, src/duskel_meter_sim and
# bench/duskel_bench. Prints "same NAME" or "DIFFERENT NAME" with the first differing
# lines for each output, and exits 1 on any difference, 2 on bad usage or a missing tool.
#
# The logger takes its readings at one fixed instant per run: a small preloaded library
# (built here with cc) stops the wall clock there, for the logger and the simulated
# meter alike (whose sky follows that clock), while the boot-time and monotonic clocks
# its waits use run on. libfaketime cannot do this: it also moves the logger's
# absolute timerfd deadlines on the boot-time clock by the offset it fakes, and
# the logger then never wakes. The simulated meter has a fixed seed, the data files are
# cut to their first readings, and the published readings come from a Mosquitto on a
# free loopback port (and from the logger's spool, which holds the same bytes).
#
# The window writes its data files through the same datalog function as the logger
# (save_reading), so the plain and CSV runs of the logger stand for it too.

# shellcheck disable=SC2317 # functions called through wait_for and the exit trap
set -euo pipefail

usage() { echo "usage: tests/compare_outputs.sh BEFORE_BUILD AFTER_BUILD" >&2; }

if [[ $# -ne 2 || $1 == -h || $1 == --help ]]; then
    usage
    exit 2
fi
builds=()
for build in "$1" "$2"; do
    for program in src/duskel_chart src/duskel_logger src/duskel_meter_sim bench/duskel_bench; do
        if [[ ! -x $build/$program ]]; then
            echo "compare_outputs: $build/$program is no program" >&2
            exit 2
        fi
    done
    builds+=("$(cd "$build" && pwd)")
done
for tool in cc date cmp diff; do
    if ! command -v "$tool" >/dev/null; then
        echo "compare_outputs: $tool is not installed" >&2
        exit 2
    fi
done
broker=$(command -v mosquitto || true)
[[ -z $broker && -x /usr/sbin/mosquitto ]] && broker=/usr/sbin/mosquitto
if [[ -z $broker ]] || ! command -v mosquitto_sub >/dev/null || ! command -v mosquitto_pub >/dev/null; then
    echo "compare_outputs: needs mosquitto and mosquitto-clients (apt-get install mosquitto mosquitto-clients)" >&2
    exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/compare_outputs.XXXXXX")
pids=() # the processes started here that still run
stop() { # PID...: ends them and forgets them
    local pid kept=()
    kill "$@" 2>/dev/null || true
    wait "$@" 2>/dev/null || true
    for pid in "${pids[@]}"; do
        [[ " $* " == *" $pid "* ]] || kept+=("$pid")
    done
    pids=("${kept[@]}")
}
cleanup() {
    ((${#pids[@]} == 0)) || stop "${pids[@]}"
    rm -rf "$work"
}
trap cleanup EXIT
export QT_QPA_PLATFORM=offscreen LC_ALL=C.UTF-8

# --- the fixed wall clock -------------------------------------------------------------
cat >"$work/fixed_clock.c" <<'EOF'
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

/* The wall clock stands at FIXED_CLOCK_NS nanoseconds after the epoch; every other
   clock is the system's. */
static struct timespec fixedNow(void)
{
    const char *text = getenv("FIXED_CLOCK_NS");
    const long long ns = text ? atoll(text) : 0;
    return (struct timespec){.tv_sec = ns / 1000000000LL, .tv_nsec = ns % 1000000000LL};
}

int clock_gettime(clockid_t clock, struct timespec *now)
{
    static int (*real)(clockid_t, struct timespec *);
    if (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) {
        *now = fixedNow();
        return 0;
    }
    if (!real)
        real = (int (*)(clockid_t, struct timespec *))dlsym(RTLD_NEXT, "clock_gettime");
    return real(clock, now);
}

int gettimeofday(struct timeval *now, void *zone)
{
    (void)zone;
    const struct timespec t = fixedNow();
    now->tv_sec = t.tv_sec;
    now->tv_usec = t.tv_nsec / 1000;
    return 0;
}

time_t time(time_t *now)
{
    const time_t t = fixedNow().tv_sec;
    if (now)
        *now = t;
    return t;
}
EOF
cc -shared -fPIC -O2 -o "$work/fixed_clock.so" "$work/fixed_clock.c" -ldl

# Waits up to SECONDS for a command to succeed.
wait_for() {
    local seconds=$1
    shift
    local tries=$((seconds * 10))
    while ((tries-- > 0)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# --- the broker -------------------------------------------------------------------------
port_free() { ! (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
mqtt_port=0
for _ in 1 2 3 4 5 6 7 8 9 10; do
    candidate=$((20000 + RANDOM % 30000))
    port_free "$candidate" || continue
    printf 'listener %d 127.0.0.1\nallow_anonymous true\n' "$candidate" >"$work/mosquitto.conf"
    "$broker" -c "$work/mosquitto.conf" 2>"$work/mosquitto.log" &
    broker_pid=$!
    pids+=("$broker_pid")
    if wait_for 5 port_open "$candidate"; then
        mqtt_port=$candidate
        break
    fi
    stop "$broker_pid"
done
if ((mqtt_port == 0)); then
    echo "compare_outputs: cannot start mosquitto on a loopback port" >&2
    exit 1
fi

# --- the chart's inputs, the same for both builds ----------------------------------------
inputs=$work/in
mkdir -p "$inputs/standard"
bench0=${builds[0]}/bench/duskel_bench
TZ=Europe/Berlin "$bench0" night "$inputs/night.dat"
TZ=Europe/Berlin "$bench0" moonlit-night "$inputs/moonlit.dat"
TZ=Europe/Berlin "$bench0" month "$inputs/month.dat"
TZ=Europe/Berlin "$bench0" standard-night "$inputs/standard"
standard_night=$(ls "$inputs"/standard/*.dat)
# The night's plain file in the CSV layout.
awk 'NR == 1 { print "Date/Time,MPSAS,NELM,SerialNo,Protocol,Model,Feature,Temp(C)"; next }
     { split($1, d, "-"); printf "%s.%s.%s %s,%s,%s,00000001,00000004,00000003,00000028,%s\n", d[3], d[2], d[1], $2, $3, $4, $5 }' \
    "$inputs/night.dat" >"$inputs/night.csv"
# Nights over the clock changes in Berlin, a reading each 10 minutes from 17:00 UTC.
clock_change_rows() { # FIRST_EPOCH
    local i
    for ((i = 0; i < 90; i++)); do echo "@$(($1 + i * 600))"; done
}
values() { # the readings' MPSAS, NELM, temperature: a smooth night
    awk '{ x = NR / 90.0; m = 16 + 5.5 * sin(3.14159 * x); printf "%5.2f %5.2f %4.1f\n", m, m - 15.2, 9 - 4 * x }'
}
for change in spring:1711818000 autumn:1729962000; do
    name=${change%%:*}
    first=${change#*:}
    clock_change_rows "$first" >"$work/instants"
    values <"$work/instants" >"$work/values"
    {
        echo "Date Time MPSAS NELM Temp(C)"
        paste -d ' ' <(TZ=Europe/Berlin date -f "$work/instants" '+%Y-%m-%d %H:%M:%S') "$work/values"
    } >"$inputs/$name.dat"
    {
        head -n 35 "$standard_night" | sed 's/^# Local timezone:.*/# Local timezone: Europe\/Berlin\r/'
        paste -d ';' <(date -u -f "$work/instants" '+%Y-%m-%dT%H:%M:%S.000') \
            <(TZ=Europe/Berlin date -f "$work/instants" '+%Y-%m-%dT%H:%M:%S.000') \
            <(awk '{ printf "%s;;;%s\r\n", $3, $1 }' "$work/values")
    } >"$inputs/${name}_standard.dat"
done

# --- one build's outputs ------------------------------------------------------------------
# Each run works in the same folder for both builds, so that no path tells them apart.
scratch=$work/run

chart() { # OUT NAME TZ ARGS...: the picture (chart.svg), stdout, stderr and exit status
    local out=$1 name=$2 zone=$3
    shift 3
    rm -rf "$scratch" && mkdir -p "$scratch"
    local status=0
    (cd "$scratch" && TZ=$zone "$build/src/duskel_chart" "$@" >"$out/chart-$name.stdout" 2>"$out/chart-$name.stderr") ||
        status=$?
    echo "$status" >"$out/chart-$name.status"
    if [[ -f $scratch/chart.svg ]]; then mv "$scratch/chart.svg" "$out/chart-$name.svg"; fi
}

data_rows() { # FILE: its readings, whatever the layout
    if head -c 2 "$1" | grep -q '#'; then
        grep -c -v '^#' "$1" || true
    else
        echo $(($(wc -l <"$1") - 1))
    fi
}

json_lines() { if [[ -f $1 ]]; then grep -c '^{' "$1" || true; else echo 0; fi; }

enough_readings() { # FOLDER COUNT MQTT
    local file
    file=$(ls "$1"/duskel_2*.{dat,csv} 2>/dev/null | head -n 1) || true
    [[ -n $file ]] && (($(data_rows "$file") >= $2)) || return 1
    [[ $3 == no ]] || (($(json_lines "$scratch/published") >= $2))
}

readings=3

station() { # OUT NAME LAYOUT TZ INSTANT_NS SITE_ZONE MQTT(yes|no)
    local out=$1 name=$2 layout=$3 zone=$4 instant=$5 site_zone=$6 mqtt=$7
    rm -rf "$scratch" && mkdir -p "$scratch/data"
    {
        printf '[logger]\nlayout=%s\n[timing]\nreply_wait_ms=50\nline_quiet_ms=50\n' "$layout"
        printf '[site]\ninstrument_id=compare-1\nlocation_name=Compared\nlatitude=52.25\nlongitude=-8.36\n'
        printf 'elevation=80\n'
        [[ -z $site_zone ]] || printf 'timezone=%s\n' "$site_zone"
    } >"$scratch/logger.ini"
    local clock=(env "LD_PRELOAD=$work/fixed_clock.so" "FIXED_CLOCK_NS=$instant" "TZ=$zone")
    "${clock[@]}" "$build/src/duskel_meter_sim" --link "$scratch/meter" --seed 7 >"$scratch/sim.out" 2>&1 &
    local sim=$!
    pids+=("$sim")
    wait_for 10 test -e "$scratch/meter"
    local topic=compare/$name subscriber=""
    local args=(--config "$scratch/logger.ini" --port "$scratch/meter" --interval 0.01 --folder "$scratch/data")
    if [[ $mqtt == yes ]]; then
        mosquitto_sub -h 127.0.0.1 -p "$mqtt_port" -t "$topic" >"$scratch/published" 2>/dev/null &
        subscriber=$!
        pids+=("$subscriber")
        # Subscribed once a probe comes back; the probes are left out below.
        probed() {
            mosquitto_pub -h 127.0.0.1 -p "$mqtt_port" -t "$topic" -m probe 2>/dev/null
            grep -q '^probe$' "$scratch/published"
        }
        wait_for 10 probed
        args+=(--mqtt "mqtt://127.0.0.1:$mqtt_port/$topic")
    fi
    "${clock[@]}" "$build/src/duskel_logger" "${args[@]}" >"$scratch/logger.out" 2>"$scratch/logger.err" &
    local station=$!
    pids+=("$station")
    if ! wait_for 30 enough_readings "$scratch/data" "$readings" "$mqtt"; then
        echo "compare_outputs: the logger's run $name took no $readings readings:" >&2
        cat "$scratch/logger.err" >&2
    fi
    stop "$station" "$sim" ${subscriber:+"$subscriber"}
    (cd "$scratch/data" && ls) >"$out/logger-$name.files"
    local file
    for file in "$scratch"/data/duskel_2*; do
        # The header and the first readings: the run may take one more before it stops.
        if head -c 2 "$file" | grep -q '#'; then
            awk -v n="$readings" '/^#/ { print; next } rows < n { print; rows++ }' "$file"
        else
            head -n $((readings + 1)) "$file"
        fi
    done >"$out/logger-$name.data"
    if [[ $mqtt == yes ]]; then
        grep '^{' "$scratch/published" | head -n "$readings" >"$out/logger-$name.published"
        head -n "$readings" "$scratch/data/duskel_mqtt.spool" >"$out/logger-$name.spool"
    fi
}

bench() { # OUT: the files duskel_bench writes through the writers
    local out=$1 zone
    for zone in Europe/Berlin America/New_York; do
        local tag=${zone//\//_}
        rm -rf "$scratch" && mkdir -p "$scratch"
        TZ=$zone "$build/bench/duskel_bench" night "$out/bench-night-$tag.dat"
        TZ=$zone "$build/bench/duskel_bench" standard-night "$scratch"
        cat "$scratch"/*.dat >"$out/bench-standard-night-$tag.dat"
        (cd "$scratch" && ls) >"$out/bench-standard-night-$tag.files"
    done
}

produce() { # OUT
    local out=$1
    mkdir -p "$out"
    local berlin=Europe/Berlin position=(--lat 52.0 --lon 12.5)
    chart "$out" night "$berlin" "$inputs/night.dat" -o chart.svg
    chart "$out" night-position "$berlin" "$inputs/night.dat" "${position[@]}" -o chart.svg
    chart "$out" night-csv "$berlin" "$inputs/night.csv" "${position[@]}" -o chart.svg
    chart "$out" moonlit "$berlin" "$inputs/moonlit.dat" "${position[@]}" -o chart.svg --title 'A moonlit night'
    chart "$out" standard "$berlin" "$standard_night" -o chart.svg
    chart "$out" standard-position "$berlin" "$standard_night" "${position[@]}" -o chart.svg
    chart "$out" month "$berlin" "$inputs/month.dat" -o chart.svg
    chart "$out" month-nights-position "$berlin" "$inputs/month.dat" --nights "${position[@]}" -o chart.svg
    chart "$out" month-curve "$berlin" "$inputs/month.dat" --curve -o chart.svg
    chart "$out" month-summary "$berlin" --summary "${position[@]}" "$inputs/month.dat"
    local change
    for change in spring autumn; do
        chart "$out" "$change" "$berlin" "$inputs/$change.dat" "${position[@]}" -o chart.svg
        chart "$out" "$change-nights" "$berlin" "$inputs/$change.dat" --nights -o chart.svg
        chart "$out" "${change}-standard" America/New_York "$inputs/${change}_standard.dat" -o chart.svg
        chart "$out" "${change}-standard-nights" UTC "$inputs/${change}_standard.dat" --nights "${position[@]}" \
            -o chart.svg
        chart "$out" "$change-summary" "$berlin" --summary "${position[@]}" "$inputs/$change.dat" \
            "$inputs/${change}_standard.dat"
    done
    # Another zone: the computer's, and one given for the files.
    chart "$out" night-new-york America/New_York "$inputs/night.dat" "${position[@]}" -o chart.svg
    chart "$out" month-new-york-nights America/New_York "$inputs/month.dat" --nights -o chart.svg
    chart "$out" night-tz-kolkata America/New_York "$inputs/night.dat" --tz Asia/Kolkata -o chart.svg
    chart "$out" standard-tz-new-york "$berlin" "$standard_night" --tz America/New_York "${position[@]}" \
        -o chart.svg
    chart "$out" mixed-summary America/New_York --summary "$inputs/night.dat" "$standard_night" \
        "$inputs/autumn_standard.dat"

    # 2024-03-09 21:40:05.123 CET; 2024-03-10 05:59:59.9995 CET (the night before);
    # 2024-03-31 03:00:00.25 CEST, just after the change; 2024-11-03 01:30:00.5 EST, the
    # second pass in New York; 2024-04-07 02:59:59.75 ACDT, just before Adelaide's change.
    station "$out" plain plain "$berlin" 1710016805123000000 "" no
    station "$out" csv-morning csv "$berlin" 1710046799999500000 "" no
    station "$out" plain-adelaide plain Australia/Adelaide 1712420999750000000 "" no
    station "$out" standard standard UTC 1710016805123000000 "$berlin" yes
    station "$out" standard-morning standard "$berlin" 1710046799999500000 "" yes
    station "$out" standard-spring standard Asia/Kolkata 1711846800250000000 "$berlin" yes
    station "$out" standard-new-york standard "$berlin" 1730615400500000000 America/New_York yes

    bench "$out"
}

for side in 0 1; do
    build=${builds[$side]}
    produce "$work/out$side"
done

# --- the comparison -------------------------------------------------------------------------
different=0
for first in "$work"/out0/*; do
    name=$(basename "$first")
    second=$work/out1/$name
    if [[ -f $second ]] && cmp -s "$first" "$second"; then
        echo "same $name"
    else
        different=1
        if [[ ! -f $second ]]; then
            echo "DIFFERENT $name: only the first build wrote it"
        else
            echo "DIFFERENT $name: $(cmp "$first" "$second" 2>&1 | head -n 1 | sed "s|$work/out[01]/||g")"
            diff "$first" "$second" | head -n 6 | cut -c 1-200 | sed 's/^/    /' || true
        fi
    fi
done
for second in "$work"/out1/*; do
    if [[ ! -e $work/out0/$(basename "$second") ]]; then
        different=1
        echo "DIFFERENT $(basename "$second"): only the second build wrote it"
    fi
done
exit "$different"
