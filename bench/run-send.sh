#!/bin/sh
# Sending at scale, each figure beside its reference measured in the same
# run (see bench/README.md). Run from the source folder after building
#   cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DPELLCOVE_BENCH=ON -DPELLCOVE_TESTS=OFF
#   cmake --build build-bench -j3 --target pellcove_bench pellcove_send_bench pellcove-local-service
# Usage: bench/run-send.sh [ROUNDS]
set -eu
rounds=${1:-3}
build=${PELLCOVE_BENCH_BUILD:-build-bench}
send=$build/bench/pellcove_send_bench
service=$build/pellcove-local-service
big=${PELLCOVE_BENCH_UPLOAD_FILE:-/tmp/pellcove-bench-100m.bin}
port=${PELLCOVE_BENCH_PORT:-18765}
device=bench-device-token

echo "== 1. pass rate: 200 scans of 100 KB, empty vs 100,000-entry ledger vs one curl process"
"$send" pass-rate "$rounds"

echo "== 2. one 100 MB upload: peak resident size and CPU, the program's upload vs curl -F"
[ "$(stat -c %s "$big" 2>/dev/null || echo 0)" = 104857600 ] ||
  head -c 104857600 /dev/urandom > "$big"
"$service" --port "$port" --device-token "$device" --quiet > /dev/null &
service_pid=$!
trap 'kill $service_pid' EXIT
sleep 1
server=http://127.0.0.1:$port
token=$("$send" token "$server" "$device")
digest=$(sha256sum "$big" | cut -d' ' -f1)
i=1
while [ "$i" -le "$rounds" ]; do
  /usr/bin/time -f "program: max RSS %M KiB, user %U s, system %S s, elapsed %e s" \
    "$send" upload "$server" "$device" "$big" "$digest"
  /usr/bin/time -f "curl -F:  max RSS %M KiB, user %U s, system %S s, elapsed %e s" \
    curl -sS --fail -o /dev/null -H "Authorization: Bearer $token" -H "x-kelvo-csrf: 1" \
      -F "file=@$big;type=application/pdf" "$server/api/v1/clients/3f8c2a10-5b7e-4c1d-9a2f-0e6b7d4c1a01/documents"
  i=$((i + 1))
done
kill $service_pid
trap - EXIT

echo "== 3. streamed digest vs the single-core SHA-256 ceiling"
i=1
while [ "$i" -le "$rounds" ]; do
  "$build/bench/pellcove_bench" --benchmark_filter='BM_DigestFile1GiB|BM_Sha256InCache1MiB' 2>/dev/null |
    grep '^BM_'
  openssl speed -evp sha256 -bytes 1048576 -seconds 3 2>/dev/null | grep '^sha256'
  i=$((i + 1))
done

echo "== 4. the existing scanner goals"
"$build/bench/pellcove_bench" \
  --benchmark_filter='BM_PassWithNothingToSend|BM_LoadLedger|BM_PassOverTenThousand' \
  --benchmark_repetitions="$rounds" --benchmark_report_aggregates_only=true 2>/dev/null | grep '^BM_'

echo "== 5. the sent ledger: a pass sending one file, the read against the JSON reader, held memory"
"$build/bench/pellcove_bench" --benchmark_filter='BM_PassSendingOneFile|BM_ReadLedger|BM_NlohmannSax' 2>/dev/null |
  grep '^BM_'
for entries in 100000 1000000; do "$send" held "$entries"; done

echo "== 6. pass rate behind a service 20 ms away, 1,000,000-entry ledger vs one curl process"
"$send" pass-rate "$rounds" --latency 20 --ledger 1000000

echo "== 7. heap kept per sent file (4,000 scans, the token read from a private session's keyring) vs the ledger alone"
i=1
while [ "$i" -le "$rounds" ]; do
  tools/with-session.sh "$send" growth 4000 --keyring 2>/dev/null | grep '^per sent file'
  i=$((i + 1))
done
