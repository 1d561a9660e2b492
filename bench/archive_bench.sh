#!/usr/bin/env bash
# Export and import of a profile whose CitizenFX.ini weighs 2 MiB, beside `zip -6` and
# `unzip -p` of the same two entries: wall time of the whole process and its peak resident
# memory (medians of RUNS runs), and for the program the operation's own time and how much
# its resident memory grew during the operation.
#
#     bench/archive_bench.sh [path to archive_transfer]   (default build/bench/archive_transfer,
#                                                          built with -DTARVELS_BUILD_BENCH=ON)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=$(realpath "${1:-$top/build/bench/archive_transfer}")
runs=${RUNS:-11}
ini_bytes=${INI_BYTES:-2097152}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hash=$("$tool" prepare "$work" "$ini_bytes")

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# measure LABEL COMMAND...: RUNS runs; keeps wall ms, peak KiB and, when the command prints
# them, the operation's own ms and memory growth.
declare -A wall peak op grow
measure() {
    local label=$1
    shift
    local w="" p="" o="" g="" i start end
    for ((i = 0; i < runs; i++)); do
        rm -f "$work/out.tarvel" "$work/z.zip"
        start=$(date +%s%N)
        /usr/bin/time -f "%M" -o "$work/time" "$@" >"$work/stdout"
        end=$(date +%s%N)
        w+="$(( (end - start) / 1000 ))"$'\n'
        p+="$(tail -n 1 "$work/time")"$'\n'
        if grep -q '^seconds=' "$work/stdout"; then
            read -r s b k < <(sed -E 's/[a-z_]+=//g' "$work/stdout")
            o+="$(awk -v s="$s" 'BEGIN { printf "%d", s * 1000000 }')"$'\n'
            g+="$((k - b))"$'\n'
        fi
    done
    wall[$label]=$(printf '%s' "$w" | median)
    peak[$label]=$(printf '%s' "$p" | median)
    op[$label]=$( [[ -n $o ]] && printf '%s' "$o" | median || echo -)
    grow[$label]=$( [[ -n $g ]] && printf '%s' "$g" | median || echo -)
}

cd "$work/cli"
measure export "$tool" export "$work"
measure zip zip -6 -q -X "$work/z.zip" manifest.json "objects/$hash"
zip_bytes=$(stat -c %s "$work/z.zip")
measure import "$tool" import "$work"
measure read "$tool" read "$work"
measure unzip unzip -p "$work/profile.tarvel"

ms() { [[ $1 == - ]] && echo - || awk -v u="$1" 'BEGIN { printf "%.2f", u / 1000 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "CitizenFX.ini: $ini_bytes bytes; archive: $(stat -c %s "$work/profile.tarvel") bytes; $runs runs, medians"
printf '%-10s %12s %14s %10s %14s\n' "" "process ms" "peak RSS KiB" "op ms" "op growth KiB"
for l in export zip import read unzip; do
    printf '%-10s %12s %14s %10s %14s\n' "$l" "$(ms "${wall[$l]}")" "${peak[$l]}" "$(ms "${op[$l]}")" "${grow[$l]}"
done
echo "export / zip -6:   time $(ratio "${wall[export]}" "${wall[zip]}")  peak memory $(ratio "${peak[export]}" "${peak[zip]}")"
echo "import / unzip -p: time $(ratio "${wall[import]}" "${wall[unzip]}")  peak memory $(ratio "${peak[import]}" "${peak[unzip]}")"
echo "read / unzip -p:   time $(ratio "${wall[read]}" "${wall[unzip]}")  peak memory $(ratio "${peak[read]}" "${peak[unzip]}")"
echo "in-app operation time / tool process time: export $(ratio "${op[export]}" "${wall[zip]}"), import $(ratio "${op[import]}" "${wall[unzip]}"), read $(ratio "${op[read]}" "${wall[unzip]}")"
echo "zip -6 archive of the same entries: $zip_bytes bytes"
