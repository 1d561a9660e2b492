#!/usr/bin/env bash
# Cover import figures: time and peak memory to turn a 4000 by 3000 JPEG and an 8192 by
# 8192 PNG into a 1280 by 720 lossless WebP cover, beside ImageMagick's convert doing the
# same fill-and-crop with its Lanczos filter. Each import runs in its own process; the
# figures are the median wall time and the largest peak resident set of RUNS runs.
#
# Needs ImageMagick, for this comparison only; installs it (apt) when it is missing.
#
#     bench/cover_bench.sh            # RUNS=5 by default
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$top/build/cover-bench}
work=${WORK:-$build/cover-bench-files}
runs=${RUNS:-5}

# Installs Debian packages the comparison needs, as scripts/setup does for the build.
install_packages() {
    local sudo_cmd=()
    [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
    echo "Installing: $*" >&2
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq "$@" >/dev/null
}

# The real ImageMagick program: a "convert" earlier in PATH may be something else (another
# tool, or a wrapper whose ImageMagick is not installed), so a candidate must say it is.
is_imagemagick() { "$1" -version 2>/dev/null | grep -q ImageMagick; }
find_imagemagick() {
    local c
    for c in convert-im6.q16 magick /usr/bin/convert convert; do
        if command -v "$c" >/dev/null && is_imagemagick "$(command -v "$c")"; then
            command -v "$c"
            return
        fi
    done
}
im=${IMAGEMAGICK:-}
if [[ -z $im ]]; then
    im=$(find_imagemagick)
    if [[ -z $im ]]; then
        install_packages imagemagick
        im=$(find_imagemagick)
    fi
fi
[[ -n $im ]] || { echo "ImageMagick is missing: apt-get install imagemagick" >&2; exit 1; }
[[ -x /usr/bin/time ]] || install_packages time

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVELS_BUILD_BENCH=ON \
    -DTARVELS_BUILD_SHELL=OFF >/dev/null
cmake --build "$build" --target cover_import >/dev/null
tool=$build/cover_import

mkdir -p "$work"
[[ -f $work/photo.jpg ]] || "$tool" --make-jpeg 4000 3000 "$work/photo.jpg"
[[ -f $work/illustration.png ]] || "$tool" --make-png 8192 8192 "$work/illustration.png"

# Runs "$@" RUNS times; prints "median_seconds max_peak_kib".
measure() {
    local times=() peak=0 line
    for ((i = 0; i < runs; i++)); do
        rm -rf "$work/data" "$work/out.webp"
        /usr/bin/time -o "$work/time.txt" -f "%e %M" "$@" >/dev/null 2>&1 ||
            { echo "failed: $*" >&2; exit 1; }
        line=$(tail -n 1 "$work/time.txt")
        times+=("${line% *}")
        ((${line#* } > peak)) && peak=${line#* }
    done
    printf '%s\n' "${times[@]}" | sort -n | awk -v peak="$peak" \
        '{ t[NR] = $1 } END { printf "%s %d\n", t[int((NR + 1) / 2)], peak }'
}

printf '%-22s %-26s %9s %11s %15s\n' picture program seconds "peak MiB" "budget MiB"
for entry in "photo.jpg 4000 3000" "illustration.png 8192 8192"; do
    read -r name w h <<<"$entry"
    file=$work/$name
    # Decoded source: 8-bit RGB; the goal is a peak within it plus 64 MiB.
    budget=$(awk -v w="$w" -v h="$h" 'BEGIN { printf "%.0f", w * h * 3 / 1048576 + 64 }')
    report() {
        read -r secs kib <<<"$2"
        printf '%-22s %-26s %9s %11.1f %15s\n' "$name ($(du -h "$file" | cut -f1))" "$1" "$secs" \
            "$(awk -v k="$kib" 'BEGIN { print k / 1024 }')" "$budget"
    }
    # A failed run ends the script: measure's exit inside $(...) would only end the subshell.
    figures=$(measure "$tool" "$file" "$work/data") || exit 1
    report "tarvels cover_import" "$figures"
    figures=$(measure "$im" "$file" -filter Lanczos -resize '1280x720^' \
        -gravity center -extent 1280x720 -define webp:lossless=true "$work/out.webp") || exit 1
    report "convert (all cores)" "$figures"
    figures=$(measure env MAGICK_THREAD_LIMIT=1 "$im" "$file" -filter Lanczos \
        -resize '1280x720^' -gravity center -extent 1280x720 -define webp:lossless=true \
        "$work/out.webp") || exit 1
    report "convert (one thread)" "$figures"
done
