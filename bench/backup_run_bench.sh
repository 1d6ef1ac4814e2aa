#!/usr/bin/env bash
# The whole triggered run of a job with a zip password (server backup, zip, record,
# retention: what the trigger port runs for a job) paired with the server's own backup of the
# same database (gbak -b -se), on the local Firebird server. Prints each pair, the ratio
# run/gbak, and the same on two cores of ours (taskset; the server keeps its own).
#
#   bash bench/backup_run_bench.sh [build-dir] [pairs]   (default: build, 5)
#
# The database (1,500,000 rows of random text, about 224 MB) is made once and kept in
# /var/tmp/backup-run-bench (BACKUP_RUN_BENCH_DIR); making it takes a minute or two.
# "prepare" as the second argument only makes the database.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
PAIRS=${2:-5}
BENCH=$BUILD/bench/backup_run_bench
WORK=${BACKUP_RUN_BENCH_DIR:-/var/tmp/backup-run-bench}
ROWS=${BACKUP_RUN_BENCH_ROWS:-1500000}
FB_USER=SYSDBA
FB_PASSWORD=${FB_PASSWORD:-plumtrove}
FB_PORT=${FB_PORT:-3050}
TWO_CORES=${BACKUP_RUN_BENCH_TWO_CORES:-0,1}

for tool in "$BENCH" gbak isql-fb taskset; do
    command -v "$tool" >/dev/null || { echo "backup_run_bench: $tool is missing" >&2; exit 1; }
done

# The server opens the database and writes the backups itself: group firebird.
install -d -m 2770 -g firebird "$WORK" "$WORK/copias"
DB=$WORK/RANDOM.FDB

if [ ! -s "$WORK/RANDOM.ready" ]; then
    echo "backup_run_bench: making the database ($ROWS rows of random text)..."
    rm -f "$DB"
    isql-fb -q <<SQL
CREATE DATABASE '127.0.0.1/$FB_PORT:$DB' USER '$FB_USER' PASSWORD '$FB_PASSWORD' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1252;
CREATE TABLE CONFIG (SECTION VARCHAR(150) NOT NULL, OPTIONNAME VARCHAR(150) NOT NULL,
  OPTIONVALUE VARCHAR(500), PRIMARY KEY (SECTION, OPTIONNAME));
CREATE TABLE TEXTOS (ID INTEGER NOT NULL PRIMARY KEY, TEXTO VARCHAR(160));
COMMIT;
INSERT INTO CONFIG VALUES ('General', 'ChannelManagerActivo', 'TRUE');
SET TERM ^;
EXECUTE BLOCK AS
DECLARE i INTEGER = 0;
BEGIN
  WHILE (i < $ROWS) DO BEGIN
    INSERT INTO TEXTOS VALUES (:i, UUID_TO_CHAR(GEN_UUID()) || UUID_TO_CHAR(GEN_UUID())
      || LEFT(UUID_TO_CHAR(GEN_UUID()), 18));
    i = i + 1;
  END
END^
SET TERM ;^
COMMIT;
SQL
    stat -c %s "$DB" >"$WORK/RANDOM.ready"
fi

[ "$PAIRS" = prepare ] && exit 0
export COMMON_APPDATA_DIR=$WORK/app STAGING_DIR=$WORK/staging FB_PASSWORD FB_PORT
cat "$DB" >/dev/null # both sides start with the database in the page cache
echo "Database: $ROWS rows of random text, $(stat -c %s "$DB") bytes; $(nproc) cores; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
# Each phase starts with an empty destination: retention only knows the phase's own runs.
fresh() { find "$WORK/copias" -mindepth 1 -delete; }
echo
echo "== all cores"
fresh
"$BENCH" "$DB" "$WORK/copias" "$PAIRS"
echo
echo "== our process on two cores (taskset -c $TWO_CORES; the server's backup on its own cores)"
fresh
taskset -c "$TWO_CORES" "$BENCH" "$DB" "$WORK/copias" "$PAIRS"
fresh
echo
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
