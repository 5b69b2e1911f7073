#!/usr/bin/env bash
# fuzz/run.sh: builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# FUZZ_SECONDS (default 60). A local check, not part of CI; needs clang and libclang-rt.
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
seed router conflict '/a/:x\n/a/:y\n/a/*r/b\n/:\n/a/x'
seed patch_reader hunks 'a\nb\nc\n\000--- a\n+++ b\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n@@ -0,0 +1 @@\n+top\n'
seed patch_reader sql 'x\n-- c\ny\n\000--- a\n+++ b\n@@ -1,3 +1,2 @@\n x\n--- c\n y\n--- z\n+++ w\n@@ -9 +9,2 @@\n'
seed line_diff mixed '\003abcabc\007bbc\000abdab\007cc'
seed segment mixed '我们在北京大学学习 Hello 世界，你好！\n\343\200\200中国科学院的研究人员'

status=0
for target in json_reader extract_request router patch_reader line_diff segment; do
  mkdir -p "$OUT/artifacts/$target"
  echo "fuzz: $target for ${SECONDS_EACH}s"
  "$OUT/fuzz_$target" -max_total_time="$SECONDS_EACH" -max_len=65536 -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$OUT/artifacts/$target/" -print_final_stats=1 "$OUT/corpus/$target" 2>"$OUT/$target.log" || status=1
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$OUT/$target.log" || true
done
exit $status
