#!/usr/bin/env bash
# fuzz/run.sh: builds the libFuzzer targets with clang into build-fuzz/ and runs each for
# FUZZ_SECONDS (default 60); FUZZ_TARGETS picks some of them; `--build-only` builds and stops
# (CI does that where clang is already installed). Installs Debian's clang with its libFuzzer and
# sanitizer runtimes when no clang++ is on PATH.
# Crashing inputs land in build-fuzz/artifacts/<target>/; keep each as a regression case in
# tests/api/data/fuzz/<target>/ (tests/api/test_fuzz_regressions.py replays them).
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$ROOT/build-fuzz"
SECONDS_EACH="${FUZZ_SECONDS:-60}"

CXX=clang++
if ! command -v clang++ >/dev/null; then
  CXX=clang++-14  # Debian 12's; libclang-rt holds libFuzzer and the sanitizer runtimes
  if ! command -v "$CXX" >/dev/null; then
    SUDO=()
    [[ $(id -u) -eq 0 ]] || SUDO=(sudo)
    APT=("${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600)
    "${APT[@]}" update -qq
    "${APT[@]}" install -y -qq --no-install-recommends clang-14 libclang-rt-14-dev
  fi
fi
cmake -S "$ROOT/fuzz" -B "$OUT" -G Ninja -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$OUT" -j "${JOBS:-$(nproc)}"
[[ ${1:-} == --build-only ]] && exit 0

seed() {  # seed <target> <name> <bytes as printf format>
  mkdir -p "$OUT/corpus/$1"
  printf -- "$3" >"$OUT/corpus/$1/$2"
}
seed csv_read quoted '\000\001a,"b\nc",d\r\n1,"x""y",2.5e3\n"open\n\n  \n5\" screen,yes,-0\n'
seed csv_read kinds '\000\001a,b,c\n1,x,\n2.5,x,\nYES,3,\n,,7\n-9223372036854775809,x,-0\n'
seed csv_read wide '\002\000a\tb\tc\n1\n\n\t\t\n+5\t.5\tnan\n'
seed csv_read pieces '\000\023a,"b\nc",d\r\n1,"x""y",2.5e3\n\n"p\nq\n",yes,-0\n  \n7,"r\n\n",inf\n'
# A file read in windows of 64 bytes, records going on over the windows' ends.
{
  printf '\001\017id;note;x\n'
  for i in $(seq 60); do printf '%d;"n%d\nm""%d";%d.5\n' "$i" $((i % 7)) $((i % 3)) "$i"; done
} >"$OUT/corpus/csv_read/windows"
seed csv_split_line mixed '\000 a , "b,""c" ,x"y,z"w,,"open'
seed workbook_parse sheets '---SHEET:a---\nx,y\n1,"b,c"\n"p\n---SHEET:t---\nq",null\n---SHEET:---\n\n---SHEET:a---\nz\ntrue\r\n'
seed columnar_read kinds 'VRKF\001\006\000\000\000\003\000\000\000\000\000\000\000\001\000i\002\005\371\377\377\377\377\377\377\377\000\000\000\000\000\000\000\000\011\000\000\000\000\000\000\000\001\000f\003\007\000\000\000\000\000\000\370?\000\000\000\000\000\000\370\177\000\000\000\000\000\000\000\200\001\000b\001\003\001\001\000s\004\005\002\000\000\000\303\251\001\000\000\000x\002\000\000\000\303\251\001\000n\000\000\001\000t\004\007\000\000\000\000\001\000\000\000a\001\000\000\000a'
seed json_reader object '{"a": [1, -2.5e3, true, null, "x\\u00e9\\ud83d\\ude00"], "b": {}}'
seed json_reader numbers '[0, -0, 9223372036854775808, 1e400, 1.7976931348623157e308, 01]'
seed json_reader broken '{"a" 1, [}'
seed extract_request multipart '\000\003XyZ--XyZ\r\nContent-Disposition: form-data; name="f"; filename="a"\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nd\351\r\n--XyZ\r\nContent-Disposition: form-data; name="x"\r\n\r\nv\r\n--XyZ--\r\n'
seed extract_request form '\001\011a=1&b=%FFk=a+b%%20c&flag&=x'
seed extract_request json '\002\000{"a": [1, 2]}'
seed router routes '/users/:id\n/users/new\n/users/:id/posts\n/files/*path\n/v:ver/x\n/users/new/posts'
seed mcp_line requests '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"message":"hi"}}}\r\n["2.0",2,"resources/read",{"uri":"mem://n"}]\n\302\240{"jsonrpc":"2.0","id":[3],"method":"initialize"}\343\200\200\n{"jsonrpc":"2.0","method":"ping","id":null}\n{"jsonrpc":"2.0","id":1,"id":2,"method":"tools/list"}\n'
seed http_connection pipelined '\003GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\nPOST /b HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n{"a":1}'
seed http_connection chunked '\001POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n0\r\nX-T: 1\r\n\r\nGET / HTTP/1.0\r\n\r\n'
seed test_server_request mixed '\003GET /caf%%C3%%A9?x=1 HTTP/1.1\r\nHost: h\r\n\r\nGET /%%FF HTTP/1.1\r\nHost: h\r\n\r\n'
seed test_server_request body '\002POST /a%%20b HTTP/1.1\r\nHost: h\r\nContent-Type: application/problem+json\r\nContent-Length: 7\r\n\r\n{"a":1}HEAD / HTTP/1.1\r\nHost: h\r\n\r\n'
seed test_server_request chunked '\001GET /%%G1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n[1\r\n1\r\n]\r\n0\r\n\r\n'
seed http_connection smuggle '\002POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello'
seed ws_frame_filter frames '\003\010\201\202abcdhi\202\376\000\002abcdxy\210\202\000\000\000\000\023\210\202\377\000\000\000\000\000\000\000\000\000\000'
seed router conflict '/a/:x\n/a/:y\n/a/*r/b\n/:\n/a/x'
seed pg_identifier qualified 'public.users'
seed pg_identifier fullwidth '\357\274\265\357\274\263\357\274\245\357\274\262'
seed pg_renumber mixed "\003SELECT \$1, '\$1', E'\\\\' \$2', \"a\$1\", a\$1 /* \$1 /* */ */ \$\$ \$1 \$\$ \$q\$x\$q\$ -- \$9\n\$01"
seed pg_decode int4_array '\017\001\000\000\000\001\000\000\000\001\000\000\000\027\000\000\000\002\000\000\000\001\000\000\000\004\000\000\000\007\377\377\377\377'
seed pg_decode text_array '\036\000{"a\\"b",NULL,{x,y}}'
seed pg_decode numeric '\024\001\000\002\000\001\100\000\000\003\000\014\015\110'
seed pg_array_literal nested '\001a\004b\003\002\001"\\{},\002'
seed kv_value nested '\006\000\000\000\002\007\000\000\000\001\000\001a\003\000\0041.50\012\000\000\000\001\000\001x\000\000\000\000\000\000\000\000'
seed kv_reply mget '\016\000\000\000\000\014\000\002\001\000\000\000\000\000\000\000\001\000'
seed kv_decimal exponent '\0551.5e-7'

# BSON seeds made by pymongo: every kind it writes, nested, and a filter with an operator.
mkdir -p "$OUT/corpus/bson_reader"
"$ROOT/.venv/bin/python" - "$OUT/corpus/bson_reader" <<'PY' || echo "fuzz: no pymongo, bson_reader starts unseeded" >&2
import datetime, sys, bson
from bson import Binary, Code, Decimal128, Int64, MaxKey, MinKey, ObjectId, Regex, Timestamp
docs = {
    "kinds": {"d": 1.5, "s": "t\u00e9", "o": {"a": [1, None, True]}, "b": Binary(b"x", 4), "i": ObjectId(),
              "t": datetime.datetime(2024, 1, 1), "r": Regex("^a", "i"), "c": Code("f", {"x": 1}), "i32": 5,
              "ts": Timestamp(1, 2), "i64": Int64(7), "dec": Decimal128("1.50"), "min": MinKey(), "max": MaxKey()},
    "filter": {"$and": [{"a": {"$gt": 1}}, {"$or": [{"$where": "1"}, {"b": {"$in": ["5f1d7e1b2c3d4e5f6a7b8c9d"]}}]}]},
    "link": {"_id": ObjectId(), "owner": {"$id": ObjectId(), "_id": ObjectId()}, "refs": ["5F1D7E1B2C3D4E5F6A7B8C9D"]},
}
for name, doc in docs.items():
    open(f"{sys.argv[1]}/{name}", "wb").write(bson.encode(doc))
PY

# PDF seeds: writer files, reportlab files compressed and not, qpdf rewrites (object streams,
# compressed and uncompressed streams, QDF) and truncations.
mkdir -p "$OUT/corpus/pdf_reader" "$OUT/corpus/pdf_roundtrip"
PYTHONPATH="$ROOT/build/python" "$ROOT/.venv/bin/python" - "$OUT/corpus/pdf_reader" <<'PY' || echo "fuzz: no built module or reportlab, pdf_reader starts with fewer seeds" >&2
import io, shutil, subprocess, sys, tempfile
out = sys.argv[1]
seeds = {}
from vorka._media import pdf
doc = pdf.PdfDocument()
doc.set_title("T (x) \\")
for i in range(3):
    page = pdf.PdfPage()
    page.add_heading(f"Heading {i}")
    page.add_text("words (in) parens \\ and caf\u00e9 " * 20, 11.0, "times", (1, 0, 0), "center")
    page.add_rule()
    doc.add_page(page)
seeds["writer"] = doc.generate()
try:
    from reportlab.pdfgen import canvas
    for compress in (0, 1):
        buf = io.BytesIO()
        c = canvas.Canvas(buf, pageCompression=compress)
        c.setTitle("lab")
        c.drawString(72, 700, "Hello (world)")
        c.showPage()
        c.save()
        seeds[f"reportlab{compress}"] = buf.getvalue()
except ImportError:
    pass
if shutil.which("qpdf"):
    with tempfile.TemporaryDirectory() as tmp:
        src = f"{tmp}/src.pdf"
        open(src, "wb").write(seeds["writer"])
        for name, opts in {"objstm": ["--object-streams=generate"], "flate": ["--compress-streams=y"],
                           "plain": ["--compress-streams=n"], "qdf": ["--qdf"]}.items():
            subprocess.run(["qpdf", *opts, src, f"{tmp}/{name}.pdf"], check=False)
            try:
                seeds[f"qpdf_{name}"] = open(f"{tmp}/{name}.pdf", "rb").read()
            except OSError:
                pass
for name, data in list(seeds.items()):
    seeds[f"{name}_cut"] = data[: len(data) * 2 // 3]
for name, data in seeds.items():
    open(f"{out}/{name}", "wb").write(data)
PY
seed pdf_roundtrip mixed '\003\001\004\000\011\002hello\050x\051\134\012\001\002\200\003\012\001'

seed fetch_head interim 'HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nX: caf\351\r\n folded\r\n\r\n'
seed fetch_head h2 'HTTP/2 204\r\ncontent-type: text/plain\r\n\r\n'
seed fetch_url join 'https://u:p@h.example:8443/base//\n../x?key=s&y#f'
seed fetch_url redirect 'http://h/a/b?q=1\n//other:81/c?d=e'
seed fetch_media_type typed 'text/plain; charset="utf-8"\nna"me\nfi\r\nle.txt'

seed task_result state '\000{"SUCCESS":null}'
seed task_result record '\001{"task_id":"urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8","state":"FAILURE","result":{"b":[1,-2,2.5e3,null]},"error":"e\\u00e9","started_at":"2024-05-01 10:00:00.5+02:00","runtime_ms":18446744073709551615,"retries":3,"x":[[{}]]}'
seed task_result array '\001["67e5504410b1426f9247bb680e5fe0c8","SUCCESS",null,null,null,null,"2024-05-01T08:00:00Z",null,0,null]'
seed task_result uuid '\002{67e55044-10b1-426f-9247-bb680e5fe0c8}'
seed task_result time '\0032024-02-29t23:59:60.123456789 UTC'

seed patch_reader hunks 'a\nb\nc\n\000--- a\n+++ b\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n@@ -0,0 +1 @@\n+top\n'
seed patch_reader sql 'x\n-- c\ny\n\000--- a\n+++ b\n@@ -1,3 +1,2 @@\n x\n--- c\n y\n--- z\n+++ w\n@@ -9 +9,2 @@\n'
seed line_diff mixed '\003abcabc\007bbc\000abdab\007cc'
seed presto_page queued '{"id":"q1","infoUri":"http://127.0.0.1:8080/ui/query.html?q1","stats":{"state":"QUEUED"},"nextUri":"http://127.0.0.1:8080/v1/statement/1/1"}'
seed presto_page page '{"id":"q1","columns":[{"name":"n","type":"integer","typeSignature":{"rawType":"integer","arguments":[]}},{"name":"b","type":"varbinary"},{"name":"r","type":"real"},{"name":"t","type":"tinyint"},{"name":"m","type":"map(varchar,array(integer))"},{"name":"f","type":"boolean"}],"data":[[1,"AP8=","NaN",-128,{"a":[1,null]},true],[null,null,3.4e38,127,null,false]],"nextUri":"http://127.0.0.1:8080/v1/statement/1/2"}\377{"columns":[{"name":"n","type":"bigint"}],"data":[[9223372036854775807]],"stats":{"state":"FINISHED"}}'
seed presto_page error '{"id":"q2","error":{"errorName":"SYNTAX_ERROR","message":"line 1:1: mismatched input"},"stats":{"state":"FAILED"}}'
seed whatwg_host mixed 'https://user:pw@B\303\274cher.Example:8443/p?q#f'
seed whatwg_host ipv6 'http://[1:0:0:2::3:0.0.0.1]:80'
seed whatwg_host ipv4 'http://0x7f.000.1/'
seed whatwg_host opaque 'foo://ex%%41mple:9\\x'
seed whatwg_host relative 'http://h/a/b?q#f\n..\\%%2e/c?d'
seed llm_reply claude '\000{"id":"m","type":"message","role":"assistant","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"t","name":"f","input":{"x":[1]}}],"model":"c","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":1,"output_tokens":2}}'
seed agent_records verdict '\000{"verdict":"needs_revision","issues":[{"severity":"high","description":"d","suggestion":"s","location":"l"},["low","d","s",null]],"reason":"r"}'
seed agent_records context '\001{"specs":[{"spec_id":"a","spec_group":"g","relevance":{"medium":null},"key_requirements":["r"]},["b","g","low",[]]],"contradictions":[["a","r","c","z"]]}'
seed llm_reply gemini '\002{"candidates":[{"content":{"parts":[{"text":"a"},{"functionCall":{"name":"f","args":{}}},{"functionResponse":{"name":"f","response":1}}]},"finishReason":"STOP"}],"usageMetadata":{"totalTokenCount":7}}'
seed llm_reply openai '\003{"id":"c","model":"g","choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"1","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3}}'
seed file_blocks blocks 'x<file lang="rs" path="src/a.rs">\nfn a() {}\n</file>\n<file path='"'"'b\\c'"'"'>\r\n</file><file path="">\n## Changes\n- `src/models.rs`\n- **CREATE**: m\n- `tests/a.rs` x\n## End'
seed agent_records change_spec '\002{"issue":["t","d","feat","P1",["l"],["c"],[],"small"],"context":{"specs":[{"spec_id":"a","spec_group":"g","relevance":{"high":null},"key_requirements":["r"]}],"contradictions":[["a","r","c","s"]]},"x":1}'
seed agent_records restructure '\003{"type":"create_issues","issues":[{"title":"t","description":"d","issue_type":"f","priority":"P0","labels":[],"acceptance_criteria":[],"depends_on":[],"scope":"small"}],"summary":"s"}'
seed claude_sse events '\003\011\041\201event: content_block_delta\ndata: {"delta":{"text":"h\303\251\360\235\204\236"}}\n\nevent: message_delta\ndata: {"delta":{"stop_reason":"end_turn"}}\r\n\nevent: message_stop\ndata: {}\n\n'
seed segment mixed '我们在北京大学学习 Hello 世界，你好！\n\343\200\200中国科学院的研究人员'
seed html_parse page '<!DOCTYPE html><html><body><div class="a b" id=x data-k=1><p>t &amp; &nbsp;<b>x</i><br/><ul><li>1<li>2</ul><!-- c --><script>a<b</script><table><tr><td>1<td>2</table></body></html>'
seed html_parse contexts '<svg><style>a<b&amp;</style><foreignObject><script>a<b</script></foreignObject></svg><textarea><script></textarea><noscript><!--</noscript>--></noscript><p><script>x</script/><<img src=1><select><style>s</style></select>'
seed xml_parse doc '<?xml version="1.0"?>\n<!DOCTYPE r [<!ENTITY e "v">]><p:r xmlns:p="u" xmlns="d" a=\0471\047><![CDATA[<x>]]>&amp;&#60;<c/><!-- k --><p:d q:x="y">t</p:d></p:r>'
seed css_select doc '\010div.a > p[x^=v] ~ b<div class=a><p x=vv>1</p><b>2</b></div>'
seed template page '{%% extends "base" %%}{%% block a %%}{%% for v in xs %%}{%% include "item" %%}{{ v|string|e }}{%% else %%}-{%% endfor %%}{{ m.l|sort|join(",") }}{%% endblock %%}'
seed template exprs '{{ n %% -1 }}{{ n|abs }}{{ "ab" * 3 }}{{ x|replace("", "-")|truncate(5) }}{%% set y = [xs, m] %%}{{ y }}{{ 1 / 0 }}'
seed qc_paths tree '\000tests/unit/test_a.spec.ts\000./tests/\000test_*_test.py'
seed xpath paths '//div[@id="a"]/ul/li[2]/../li[contains(@class, "x")]/text()'
seed cmd_resolve mixed '5\000--label=a=b\000--level\000-7\000--\000-1e999\000TRUE\000--colour=bl\303\244u\000-hh\000--dry-run=no'
seed flamegraph folded 'main;parse;lex 3\nmain;run 5\000main;parse 1\r\n  a;;b\t2 \nbad\na!;z 1\000a 18446744073709551615\nx 18446744073709551616\n<&>;\342\200\250 1'
seed typer_parse lines 'x/prog\000go\000/tmp\000Yes\000nan\000--\000-h\000help\000hello'

# Image seeds written by Pillow: each format and colour type the decoders take.
mkdir -p "$OUT/corpus/image_decode" "$OUT/corpus/png_fast" "$OUT/corpus/bmp" "$OUT/corpus/image_ops"
"$ROOT/.venv/bin/python" - "$OUT/corpus" <<'PY' || echo "fuzz: no Pillow, the image targets start unseeded" >&2
import io, struct, sys
import numpy
from PIL import Image
out = sys.argv[1]
a = numpy.random.default_rng(1).integers(0, 256, size=(9, 11, 3), dtype=numpy.uint8)
base = Image.fromarray(a)
def save(im, fmt, name, **kw):
    b = io.BytesIO()
    im.save(b, fmt, **kw)
    data = b.getvalue()
    open(f"{out}/image_decode/{name}", "wb").write(data)
    if fmt == "PNG":
        open(f"{out}/png_fast/{name}", "wb").write(data[8:])
    if fmt == "BMP":
        open(f"{out}/bmp/{name}", "wb").write(data[2:])
for mode in ("RGB", "L", "RGBA", "LA", "I;16"):
    save(base.convert(mode), "PNG", f"{mode.replace(';', '')}.png")
save(base.quantize(8), "PNG", "p.png", transparency=1)
save(base, "JPEG", "q.jpg")
save(base, "JPEG", "p.jpg", progressive=True)
save(base.convert("CMYK"), "JPEG", "cmyk.jpg")
save(base.quantize(8), "GIF", "a.gif", save_all=True, append_images=[base.quantize(4)])
save(base, "WEBP", "l.webp", lossless=True)
save(base, "WEBP", "q.webp")
save(base, "WEBP", "anim.webp", save_all=True, append_images=[base], duration=10)
for mode in ("RGB", "1", "RGBA"):
    save(base.convert(mode), "BMP", f"{mode}.bmp")
save(base.quantize(8), "BMP", "p.bmp")
for i in range(8):
    head = bytes([i * 5, 12, 0, 9, 1, i % 5]) + struct.pack("<II", 3 + i, 5 + 2 * i)
    open(f"{out}/image_ops/s{i}", "wb").write(head + a.tobytes()[: 50 + 30 * i])
PY

seed log_add_spec rotation '\000 +1.5e3\342\200\250kb '
seed log_add_spec syslog '\001host:+0514:x'
seed log_add_spec level '\002ﬁnfo'
seed bar_numbers mixed '\000\000\000\000\000\000\360\177\000\000\000\000\000\000\370\177\000\000\000\000\000@\217@\001\000\000\000\000\000\000\000\000\120\012desc \033]0;t\007'
seed qc_reports html '\000<a href="x">&amp;\033[31m\000\302\205\357\277\276'
seed qc_reports yaml '\003say "hi"\n\\ \033]0;t\007\302\205\342\200\250\357\273\277\377'
seed qc_reports terminal '\002\033[1;31mx\033[0m\033]52;c;eA==\007\033[2J\302\233'
seed qc_reports report '\006</td><script>\033[31m\000\r\n]]>'

status=0
for target in ${FUZZ_TARGETS:-json_reader extract_request router http_connection ws_frame_filter pg_identifier pg_renumber pg_decode pg_array_literal bson_reader mcp_line fetch_head fetch_url fetch_media_type task_result patch_reader line_diff segment kv_value kv_reply kv_decimal presto_page whatwg_host html_parse xml_parse css_select xpath template llm_reply claude_sse file_blocks agent_records csv_read csv_split_line workbook_parse columnar_read frame_roundtrip cmd_resolve typer_parse log_add_spec bar_numbers image_decode png_fast bmp image_ops pdf_reader pdf_roundtrip qc_paths qc_reports flamegraph test_server_request}; do
  mkdir -p "$OUT/artifacts/$target" "$OUT/corpus/$target"  # a target without seeds starts empty
  echo "fuzz: $target for ${SECONDS_EACH}s"
  max_len=65536
  [ "$target" = http_connection ] && max_len=$((160 << 10))  # room for a field past 64 KiB
  [ "$target" = test_server_request ] && max_len=$((160 << 10))
  [ "$target" = pdf_reader ] && max_len=$((1 << 20))  # room for a superlinear path to show
  "$OUT/fuzz_$target" -max_total_time="$SECONDS_EACH" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
    -artifact_prefix="$OUT/artifacts/$target/" -print_final_stats=1 "$OUT/corpus/$target" 2>"$OUT/$target.log" || status=1
  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$OUT/$target.log" || true
done
exit $status
