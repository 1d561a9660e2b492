#!/usr/bin/env bash
# Builds the front end into the given folder, installing its npm packages first when the
# lock file changed since the last install. Run by the CMake build.
#
#     build_web.sh <web folder> <output folder>
set -euo pipefail
web=$1
out=$2

# One build of web/ at a time, whichever build folder asks.
exec 9<"$web"
flock 9

stamp=$web/node_modules/.tarvels-lock-stamp
if [[ ! -f $stamp ]] || ! cmp -s "$web/package-lock.json" "$stamp"; then
    (cd "$web" && npm ci --no-audit --no-fund)
    cp "$web/package-lock.json" "$stamp"
fi
cd "$web"
npm run --silent build -- --outDir "$out" --emptyOutDir --logLevel warn
