#!/usr/bin/env bash
# Zip benchmark: our zipping of a ~1 GiB Firebird backup, with and without a password,
# beside Info-ZIP (zip -P), pigz (parallel gzip of the same bytes, no password) and 7-Zip
# (7z -tzip -mem=ZipCrypto) on the same file in the same run, on all cores and on two
# (taskset). Wall time, throughput over the backup's size and peak RSS of each come from
# /usr/bin/time -v; every zip is then tested with unzip (the gzip with pigz -t).
#
#   bash bench/zip_bench.sh [build-dir] [prepare]   (default: build; prepare: only make the backup)
#
# The backup is made by gbak from a database populated on the local Firebird server
# (scripts/firebird-server start); it is kept in the work folder for later runs. Without a
# server it falls back to generated data of the same kind (text records with random bytes).
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=${1:-build}
BENCH=$BUILD/bench/zip_bench
WORK=${ZIP_BENCH_DIR:-/var/tmp/zip-bench}
ROWS=${ZIP_BENCH_ROWS:-7400000}          # about 1 GiB of backup at ~145 bytes a row
PASSWORD=${ZIP_BENCH_PASSWORD:-Bench.2025}
FB_USER=SYSDBA
FB_PASSWORD=${FB_PASSWORD:-plumtrove}
FB_PORT=${FB_PORT:-3050}

for tool in "$BENCH" /usr/bin/time zip unzip 7z pigz taskset; do
    command -v "$tool" >/dev/null || { echo "zip_bench: $tool is missing" >&2; exit 1; }
done

# The server opens the database itself, so its folder belongs to the firebird group.
install -d -m 2770 "$WORK"
chgrp firebird "$WORK" 2>/dev/null || true
SOURCE=$WORK/BENCH.20250131.221500.FBK

server_up() { (exec 3<>"/dev/tcp/127.0.0.1/$FB_PORT") 2>/dev/null; }

make_backup() {
    local db=$WORK/bench.fdb
    rm -f "$db"
    isql-fb -q <<EOF
CREATE DATABASE '127.0.0.1/$FB_PORT:$db' USER '$FB_USER' PASSWORD '$FB_PASSWORD' PAGE_SIZE 8192 DEFAULT CHARACTER SET WIN1252;
CREATE TABLE CLIENTES (ID INTEGER NOT NULL PRIMARY KEY, NOMBRE VARCHAR(60), DIRECCION VARCHAR(100),
  POBLACION VARCHAR(40), NIF VARCHAR(12), EMAIL VARCHAR(80), ALTA DATE);
CREATE TABLE ALBARANES (ID BIGINT NOT NULL PRIMARY KEY, CLIENTE INTEGER, FECHA TIMESTAMP, SERIE CHAR(2),
  NUMERO INTEGER, CONCEPTO VARCHAR(200), BASE NUMERIC(15,2), IVA NUMERIC(15,2), TOTAL NUMERIC(15,2),
  REFERENCIA CHAR(36), OBSERVACIONES BLOB SUB_TYPE TEXT);
COMMIT;
SET TERM ^;
EXECUTE BLOCK AS
DECLARE i INTEGER = 0;
BEGIN
  WHILE (i < 50000) DO BEGIN
    INSERT INTO CLIENTES VALUES (:i, 'Cliente ' || :i, 'Calle ' || MOD(:i, 300) || ', ' || MOD(:i * 7, 120),
      'Poblacion ' || MOD(:i, 50), LPAD(:i, 8, '0') || 'X', 'cliente' || :i || '@correo.es',
      DATEADD(MOD(:i, 3000) DAY TO DATE '2015-01-01'));
    i = i + 1;
  END
END^
EXECUTE BLOCK AS
DECLARE i BIGINT = 0;
DECLARE b NUMERIC(15,2);
BEGIN
  WHILE (i < $ROWS) DO BEGIN
    b = CAST(RAND() * 5000 AS NUMERIC(15,2));
    INSERT INTO ALBARANES VALUES (:i, MOD(:i * 13, 50000), DATEADD(:i SECOND TO TIMESTAMP '2020-01-01 08:00:00'),
      'A' || MOD(:i, 3), :i, 'Venta de articulos ref ' || MOD(:i * 31, 9973) || ' lote ' || MOD(:i, 97),
      :b, :b * 0.21, :b * 1.21, UUID_TO_CHAR(GEN_UUID()),
      CASE WHEN MOD(:i, 10) = 0 THEN 'Entrega parcial, pendiente de ' || MOD(:i, 17) || ' unidades.' ELSE NULL END);
    i = i + 1;
  END
END^
SET TERM ;^
COMMIT;
EOF
    gbak -b -user "$FB_USER" -password "$FB_PASSWORD" "127.0.0.1/$FB_PORT:$db" "$SOURCE.tmp"
    mv "$SOURCE.tmp" "$SOURCE"
    rm -f "$db"
    echo "real Firebird backup (gbak) of $ROWS delivery notes and 50000 customers" >"$SOURCE.kind"
}

make_generated() {
    /usr/bin/python3 - "$SOURCE.tmp" <<'EOF'
import os, random, sys
random.seed(2025)
target = 1 << 30
with open(sys.argv[1], 'wb') as f:
    written, i = 0, 0
    while written < target:
        parts = []
        for _ in range(2000):
            i += 1
            b = random.random() * 5000
            parts.append(('ALBARAN;%d;A%d;%d;Venta de articulos ref %d lote %d;%.2f;%.2f;%.2f;'
                          % (i, i % 3, i * 13 % 50000, i * 31 % 9973, i % 97, b, b * .21, b * 1.21)).encode())
            parts.append(os.urandom(16))   # identifiers and binary fields
        chunk = b''.join(parts)
        f.write(chunk)
        written += len(chunk)
EOF
    mv "$SOURCE.tmp" "$SOURCE"
    echo "generated: text records with 16 random bytes each (no Firebird server answered)" >"$SOURCE.kind"
}

if [ ! -s "$SOURCE" ]; then
    if server_up && command -v gbak >/dev/null && command -v isql-fb >/dev/null; then
        echo "zip_bench: populating a database and backing it up with gbak (a few minutes)..."
        make_backup
    else
        make_generated
    fi
fi
[ "${2:-}" = prepare ] && exit 0
SIZE=$(stat -c %s "$SOURCE")
cat "$SOURCE" >/dev/null # every tool starts with the file in the page cache

# Each tool runs on all cores, then on two (taskset): ours and pigz use what they are given;
# zip is single-threaded.
ALL_CORES=$(nproc)
TWO_CORES=${ZIP_BENCH_TWO_CORES:-0,1}

declare -A SECONDS_OF
results=()
run() {
    local cores=$1 label=$2 out=$3 check=$4
    shift 4
    rm -f "$out"
    local prefix=()
    [ "$cores" = 2 ] && prefix=(taskset -c "$TWO_CORES")
    "${prefix[@]}" /usr/bin/time -v -o "$WORK/time.txt" "$@" >"$WORK/stdout.txt"
    [ "$check" = gz ] && mv "$WORK/stdout.txt" "$out"
    local wall rss secs
    wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$WORK/time.txt")
    rss=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    secs=$(awk -F: '{ s = 0; for (i = 1; i <= NF; i++) s = s * 60 + $i; print s }' <<<"$wall")
    if [ "$check" = gz ]; then
        pigz -t "$out" || { echo "zip_bench: $label made a bad gzip" >&2; exit 1; }
    else
        unzip -P "$PASSWORD" -tq "$out" >/dev/null || { echo "zip_bench: $label made a bad zip" >&2; exit 1; }
    fi
    SECONDS_OF["$cores/$label"]=$secs
    results+=("$(awk -v c="$cores" -v l="$label" -v s="$secs" -v b="$SIZE" -v r="$rss" -v z="$(stat -c %s "$out")" \
        'BEGIN { printf "| %5s | %-28s | %7.2f | %7.1f | %7.1f | %6.2f%% |", c, l, s, b / 1048576 / s, r / 1024, 100 * z / b }')")
}

for cores in "$ALL_CORES" 2; do
    run "$cores" "ours, no password" "$WORK/ours.zip" zip "$BENCH" zip "$SOURCE" "$WORK/ours.zip"
    run "$cores" "ours, password" "$WORK/ours-p.zip" zip "$BENCH" zip "$SOURCE" "$WORK/ours-p.zip" "$PASSWORD"
    run "$cores" "pigz (gzip, no password)" "$WORK/pigz.gz" gz pigz -6 -c -p "$cores" "$SOURCE"
    run "$cores" "zip -P (Info-ZIP)" "$WORK/zip-p.zip" zip zip -q -P "$PASSWORD" "$WORK/zip-p.zip" "$SOURCE"
    run "$cores" "7z -tzip -mem=ZipCrypto" "$WORK/7z-p.zip" zip 7z a -tzip -mem=ZipCrypto "-p$PASSWORD" "$WORK/7z-p.zip" "$SOURCE"
done

echo
echo "Source: $(cat "$SOURCE.kind"), $SIZE bytes; $ALL_CORES cores; 2 cores = taskset -c $TWO_CORES"
echo
echo "| cores | tool                         | seconds |   MiB/s | RSS MiB |  ratio |"
echo "|-------|------------------------------|---------|---------|---------|--------|"
printf '%s\n' "${results[@]}"
echo
for cores in "$ALL_CORES" 2; do
    awk -v c="$cores" -v o="${SECONDS_OF[$cores/ours, password]}" -v z="${SECONDS_OF[$cores/zip -P (Info-ZIP)]}" \
        -v p="${SECONDS_OF[$cores/pigz (gzip, no password)]}" \
        'BEGIN { printf "%s cores: ours with a password is %.2fx the throughput of zip -P and %.2fx that of pigz\n", c, z / o, p / o }'
done
rm -f "$WORK"/*.zip "$WORK"/*.gz "$WORK/time.txt" "$WORK/stdout.txt"
