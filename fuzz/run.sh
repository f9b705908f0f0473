#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Builds the fuzz targets with clang and runs each for SECONDS (default 60). Findings
# go to build/fuzz/findings; the corpora grow in build/fuzz/corpus from the seeds here.
# Prints one line per target with its executions; exits non-zero on any finding.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")/.." && pwd)
cd "$here"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
status=0
while read -r target; do
    corpus=build/fuzz/corpus/$target
    findings=build/fuzz/findings/$target
    mkdir -p "$corpus" "$findings"
    cp -n fuzz/corpus/$target/* "$corpus"/ 2>/dev/null || true
    log=build/fuzz/$target.log
    if build/fuzz/fuzz/fuzz_$target -max_total_time="$seconds" -max_len=512 \
        -artifact_prefix="$findings/" "$corpus" </dev/null >"$log" 2>&1; then
        result=ok
    else
        result=FINDING
        status=1
    fi
    runs=$(grep -oE 'Done [0-9]+ runs' "$log" | grep -oE '[0-9]+' || echo "?")
    echo "fuzz_$target: $result, $runs runs in ${seconds} s"
done <fuzz/targets
exit $status
