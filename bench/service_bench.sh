#!/usr/bin/env bash
# Service benchmarks in a scratch folder against the local Firebird server:
#   - the scheduler's tick over 1,000 job rows with no job due (target under 50 ms);
#   - trigger throughput: 16 clients at once naming jobs whose database does not exist;
#   - start-up time of the executable (launch until port 50003 answers) and its RSS at rest.
#
#   bash bench/service_bench.sh [build-dir]       (default: build)
#
# Uses the fixed ports 50003 and 2116: no other service instance may run meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
WORK=$(mktemp -d /tmp/service-bench-XXXXXX)
chmod 0755 "$WORK"
trap 'rm -rf "$WORK"' EXIT

install -d -g firebird -m 2770 "$WORK/copias"
BENCH_DEST=$WORK/copias COMMON_APPDATA_DIR=$WORK/bench STAGING_DIR=$WORK/staging "$BUILD/bench/service_bench" all

answers() { (exec 3<>/dev/tcp/127.0.0.1/50003) 2>/dev/null; }
for run in 1 2 3; do
    # The first run creates the configuration database; later runs find it.
    start=$(date +%s%N)
    COMMON_APPDATA_DIR=$WORK/exe "$BUILD/service/TalvorModuloRespaldo" &
    pid=$!
    until answers; do sleep 0.005; done
    ready=$(( ($(date +%s%N) - start) / 1000000 ))
    sleep 2
    rss=$(awk '/VmRSS/ {print $2}' /proc/$pid/status)
    kill -TERM $pid
    wait $pid
    echo "start-up run $run: ${ready} ms until port 50003 answers; RSS at rest $((rss / 1024)) MiB"
done
