#!/usr/bin/env bash
# Cloud upload benchmark: a 1 GiB zip uploaded to the local HTTPS cloud provider by our drive
# client (TGooDrive::SubirArchivo, the backup run's path) beside `curl -T` sending the same
# file to the same endpoint in the same run. Wall time, throughput and peak RSS of each come
# from /usr/bin/time -v; the provider runs in a process of its own and checks that every
# upload arrived whole (size and SHA-256).
#
#   bash bench/cloud_upload_bench.sh [build-dir]       (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
BENCH=$BUILD/bench/cloud_upload_bench
WORK=${CLOUD_BENCH_DIR:-/var/tmp/cloud-bench}
ROUNDS=${CLOUD_BENCH_ROUNDS:-3}

for tool in "$BENCH" /usr/bin/time curl sha256sum; do
    command -v "$tool" >/dev/null || { echo "cloud_upload_bench: $tool is missing" >&2; exit 1; }
done
mkdir -p "$WORK"
ZIP=$WORK/EMPRESA.20250131.221500.zip
# A zip's content does not compress further: random bytes stand for it.
if [ ! -f "$ZIP" ] || [ "$(stat -c %s "$ZIP")" -ne 1073741824 ]; then
    head -c 1073741824 /dev/urandom > "$ZIP"
fi
SIZE=$(stat -c %s "$ZIP")
echo "file: $ZIP ($SIZE bytes, sha256 $(sha256sum "$ZIP" | cut -c1-16)...)"

coproc PROVIDER { exec "$BENCH" serve 2>"$WORK/provider.log"; }
read -r URL CA TOKEN <&"${PROVIDER[0]}"
trap 'exec {PROVIDER[1]}>&-; wait' EXIT

measure() { # label command...
    local label=$1; shift
    /usr/bin/time -v -o "$WORK/time.txt" "$@" >"$WORK/out.txt"
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,t,":"); s=0; for(i=1;i<=n;i++) s=s*60+t[i]; print s}' "$WORK/time.txt")
    rss=$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$WORK/time.txt")
    printf "%-10s %8.2f s %8.1f MiB/s  peak RSS %6.1f MiB\n" "$label" "$wall" \
        "$(echo "$SIZE / 1048576 / $wall" | bc -l)" "$rss"
}

for round in $(seq "$ROUNDS"); do
    echo "round $round"
    measure "curl -T" curl -sS --fail -T "$ZIP" -X POST --cacert "$CA" \
        -H "Authorization: Bearer $TOKEN" -H "Content-Type: application/zip" \
        "$URL/upload/drive/v2/files?uploadType=multipart"
    measure "ours" "$BENCH" upload "$URL" "$CA" "$TOKEN" "$ZIP"
done
exec {PROVIDER[1]}>&-
wait
trap - EXIT
grep -c "$SIZE bytes" "$WORK/provider.log" | xargs echo "whole uploads at the provider:"
