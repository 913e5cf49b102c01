#!/bin/bash
# Runs every libFuzzer target of a built fuzz tree for a short while on its
# checked-in corpus, several at a time. New inputs and crash files go to a
# scratch folder, so the corpus in the tree is only read. Exits 1 when a
# target finds anything or cannot run.
# Usage: fuzz-run.sh BIN_DIR SECONDS JOBS
set -u
bin=$1
seconds=$2
jobs=$3
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/qel-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

targets=$(find "$bin" -maxdepth 1 -type f -name 'fuzz_*' ! -name 'fuzz_replay_*' -printf '%f\n' | sed 's/^fuzz_//' | sort)
if [ -z "$targets" ]; then
    echo "no fuzz targets in $bin"
    exit 1
fi

run_one() {
    name=$1
    mkdir -p "$scratch/$name/new" "$scratch/$name/found"
    if "$bin/fuzz_$name" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
        -artifact_prefix="$scratch/$name/found/" \
        "$scratch/$name/new" "$root/fuzz/corpus/$name" >"$scratch/$name/log" 2>&1; then
        runs=$(grep -o 'Done [0-9]* runs' "$scratch/$name/log" | tail -1)
        echo "fuzz $name: ok (${runs:-no run count})"
    else
        echo "fuzz $name: FAILED"
        tail -40 "$scratch/$name/log"
        return 1
    fi
}

failed=0
passed=0
for name in $targets; do
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do
        wait -n || true
    done
    run_one "$name" > "$scratch/$name.result" 2>&1 &
done
wait || true
for name in $targets; do
    cat "$scratch/$name.result"
    if grep -q ': ok' "$scratch/$name.result"; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
    fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
