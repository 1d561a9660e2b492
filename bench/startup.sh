#!/usr/bin/env bash
# Start-up figures of the program beside a bare WebKitGTK window (the floor): time from
# launch to the page's first call answered, and memory at rest (the program's own
# resident set, and the proportional set of it plus its WebKit processes), 5 runs each.
#
#     bench/startup.sh [path to tarvels]      (default build/release/tarvels)
#
# Needs a display; without one it runs itself under xvfb-run.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$top/build/release/tarvels}")
runs=${RUNS:-5}
rest_seconds=${REST_SECONDS:-3}

if [[ -z ${DISPLAY:-} ]]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" "$0" "$program"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -O2 -o "$work/bare_webview" "$top/bench/bare_webview.c" \
    $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1)
cc -O2 -shared -fPIC -o "$work/probe.so" "$top/bench/first_reply_probe.c" -ldl

# Every process of the tree under $1.
tree() {
    local pid=$1
    echo "$pid"
    local child
    for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree "$child"; done
}

kb() { awk -v k="$2" '$1 == k":" { print $2 }' "$1" 2>/dev/null || true; }

# One run of "$@": appends to the result lists of label $1.
declare -A ms rss pss
measure_once() {
    local label=$1 i=$2
    shift 2
    local data=$work/data-$label-$i probe=$work/probe-$label-$i
    mkdir -p "$data"
    local start
    start=$(date +%s%N)
    XDG_DATA_HOME=$data BENCH_PROBE_FILE=$probe LD_PRELOAD=$work/probe.so "$@" >/dev/null 2>&1 &
    local pid=$!
    local deadline=$((SECONDS + 30))
    while [[ ! -s $probe ]]; do
        if ((SECONDS > deadline)); then
            echo "$label: no call answered within 30 s" >&2
            kill "$pid" 2>/dev/null || true
            exit 1
        fi
        sleep 0.01
    done
    local answered
    answered=$(cat "$probe")
    sleep "$rest_seconds" # at rest
    local resident total=0 p all
    resident=$(kb /proc/"$pid"/status VmRSS)
    all=$(tree "$pid")
    for p in $all; do
        total=$((total + $(kb /proc/"$p"/smaps_rollup Pss || echo 0)))
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    # The next run starts only when every process of this one has gone.
    for p in $all; do
        while kill -0 "$p" 2>/dev/null; do sleep 0.01; done
    done
    ms[$label]+="$(((answered - start) / 1000000)) "
    rss[$label]+="$((resident / 1024)) "
    pss[$label]+="$((total / 1024)) "
}

median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

report() {
    local label=$1
    printf '%-8s first call answered (ms): %s (median %s)\n' "$label" "${ms[$label]}" \
        "$(median <<<"${ms[$label]}")"
    printf '%-8s resident, program (MiB): %s (median %s)\n' "$label" "${rss[$label]}" \
        "$(median <<<"${rss[$label]}")"
    printf '%-8s proportional, program + WebKit processes (MiB): %s (median %s)\n' "$label" \
        "${pss[$label]}" "$(median <<<"${pss[$label]}")"
}

echo "runs: $runs, memory read ${rest_seconds} s after the first answer"
# Alternated, so that a busy moment of the machine touches both alike.
for ((i = 1; i <= runs; i++)); do
    measure_once floor "$i" "$work/bare_webview"
    measure_once tarvels "$i" "$program"
done
report floor
report tarvels
