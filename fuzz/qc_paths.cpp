// fuzz/qc_paths.cpp: libFuzzer target for test-file recognition and parameter name texts.
//
// Input: one selector byte, then fields split at NUL bytes (path, root, pattern), or 8 bytes of
// a double followed by a text. Properties: no crash or hang; a classified file's module name is
// valid UTF-8; "*" matches every path and a star-free pattern only its own name; a string's name
// text is valid UTF-8 within 20 bytes; a finite float's name text is digits, sign, point and exponent, within 24 bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "qc/discovery.hpp"
#include "qc/parametrize.hpp"

namespace {
bool valid_utf8(std::string_view s) { return vorka::qc::lossy_utf8(s) == s; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  using namespace vorka::qc;
  if (data[0] & 1) {
    if (in.size() < 8) return 0;
    double d;
    std::memcpy(&d, in.data(), 8);
    std::string text = value_name_text(ParamValue{d});
    if (d == d && d - d == 0) {
      for (char c : text)
        if (!(c == '-' || c == '+' || c == '.' || c == 'e' || (c >= '0' && c <= '9'))) std::abort();
      if (text.size() > 24) std::abort();  // shortest digits, an exponent past 1e16 and below 1e-4
    }
    std::string s(in.substr(8));
    std::string name = value_name_text(ParamValue{s});
    if (valid_utf8(s) && (!valid_utf8(name) || name.size() > 20)) std::abort();
    return 0;
  }
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= in.size(); ++i) {
    if (i == in.size() || in[i] == '\0') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  while (parts.size() < 3) parts.push_back({});
  std::string_view path = parts[0], root = parts[1], pattern = parts[2];
  auto r = classify_test_file(path, root);
  if (auto* rec = std::get_if<FileRecord>(&r)) {
    if (!valid_utf8(rec->module_name) || rec->path != path) std::abort();
  }
  if (!match_file_pattern(path, "*")) std::abort();
  bool m = match_file_pattern(path, pattern);
  if (pattern.find('*') == std::string_view::npos && m != (file_name_of(path) == pattern)) std::abort();
  std::vector<WalkEntry> entries{{std::string(path), EntryKind::directory}, {std::string(root), EntryKind::file}};
  exclude_directories(entries, {std::string(pattern)});
  if (entries.empty() || entries.back().kind != EntryKind::file) std::abort();
  return 0;
}
