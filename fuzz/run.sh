#!/usr/bin/env bash
# fuzz/run.sh: builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# FUZZ_SECONDS (default 60); FUZZ_TARGETS picks some of them. A local check, not part of CI;
# needs clang and libclang-rt.
# Crashing inputs land in build-fuzz/artifacts/<target>/; keep each as a regression case in
# tests/api/data/fuzz/<target>/ (tests/api/test_fuzz_regressions.py replays them).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build-fuzz"
SECONDS_EACH="${FUZZ_SECONDS:-60}"

command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (apt-get install clang libclang-rt-14-dev)" >&2; exit 1; }
cmake -S "$ROOT/fuzz" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$OUT"

seed() {  # seed <target> <name> <bytes as printf format>
  mkdir -p "$OUT/corpus/$1"
  printf "$3" >"$OUT/corpus/$1/$2"
}
seed json_reader object '{"a": [1, -2.5e3, true, null, "x\\u00e9\\ud83d\\ude00"], "b": {}}'
seed json_reader numbers '[0, -0, 9223372036854775808, 1e400, 1.7976931348623157e308, 01]'
seed json_reader broken '{"a" 1, [}'
seed extract_request multipart '\000\003XyZ--XyZ\r\nContent-Disposition: form-data; name="f"; filename="a"\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nd\351\r\n--XyZ\r\nContent-Disposition: form-data; name="x"\r\n\r\nv\r\n--XyZ--\r\n'
seed extract_request form '\001\011a=1&b=%FFk=a+b%%20c&flag&=x'
seed extract_request json '\002\000{"a": [1, 2]}'
seed router routes '/users/:id\n/users/new\n/users/:id/posts\n/files/*path\n/v:ver/x\n/users/new/posts'
seed http_connection pipelined '\003GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{"a":1}'
seed http_connection chunked '\001POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\nGET / HTTP/1.0\r\n\r\n'
seed http_connection smuggle '\002POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello'
seed ws_frame_filter frames '\003\010\201\202abcdhi\202\376\000\002abcdxy\210\202\000\000\000\000\023\210\202\377\000\000\000\000\000\000\000\000\000\000'
seed router conflict '/a/:x\n/a/:y\n/a/*r/b\n/:\n/a/x'

status=0
for target in ${FUZZ_TARGETS:-json_reader extract_request router http_connection ws_frame_filter}; do
  mkdir -p "$OUT/artifacts/$target"
  echo "fuzz: $target for ${SECONDS_EACH}s"
  max_len=65536
  [ "$target" = http_connection ] && max_len=$((160 << 10))  # room for a field past 64 KiB
  "$OUT/fuzz_$target" -max_total_time="$SECONDS_EACH" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$OUT/artifacts/$target/" -print_final_stats=1 "$OUT/corpus/$target" 2>"$OUT/$target.log" || status=1
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$OUT/$target.log" || true
done
exit $status
