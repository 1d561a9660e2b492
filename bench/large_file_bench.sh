#!/usr/bin/env bash
# Peak memory of capturing and of applying a managed file of a few hundred MiB: both must
# stay near the program's floor (the same process that only opens its data folder),
# whatever the file's size, because files are hashed and copied as streams.
#
#     bench/large_file_bench.sh [path to large_file_transfer]
#         (default build/bench/large_file_transfer, built with -DTARVELS_BUILD_BENCH=ON)
#     SIZES="64 256 512" bench/large_file_bench.sh      file sizes in MiB (default 128 384)
#     WORK=/var/tmp bench/large_file_bench.sh           where the files go (default: mktemp)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$top/build/bench/large_file_transfer}")
sizes=${SIZES:-128 384}

work=$(mktemp -d "${WORK:-${TMPDIR:-/tmp}}/large-file-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# run MODE FOLDER: prints "seconds peak_KiB" from the tool's line and /usr/bin/time's peak.
run() {
    local out
    out=$(/usr/bin/time -f "time_peak_kib=%M" "$tool" "$1" "$2" 2>&1)
    local s k t
    s=$(sed -nE 's/.*seconds=([0-9.]+).*/\1/p' <<<"$out")
    k=$(sed -nE 's/.*peak_kib=([0-9]+).*/\1/p' <<<"$out" | head -n 1)
    t=$(sed -nE 's/^time_peak_kib=([0-9]+)$/\1/p' <<<"$out")
    echo "$s $k $t"
}

printf '%-8s %-8s %10s %16s %18s\n' "MiB" "step" "seconds" "peak RSS KiB" "(time -f %M) KiB"
for mib in $sizes; do
    rm -rf "$work/f"
    "$tool" prepare "$work/f" "$mib"
    read -r s k t < <(run idle "$work/f")
    printf '%-8s %-8s %10s %16s %18s\n' "$mib" idle "$s" "$k" "$t"
    read -r s k t < <(run capture "$work/f")
    printf '%-8s %-8s %10s %16s %18s\n' "$mib" capture "$s" "$k" "$t"
    # A fresh folder, so that the apply's own snapshot copies the large file too.
    rm -rf "$work/f"
    "$tool" prepare "$work/f" "$mib"
    read -r s k t < <(run apply "$work/f")
    printf '%-8s %-8s %10s %16s %18s\n' "$mib" apply "$s" "$k" "$t"
done
