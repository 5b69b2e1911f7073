// fuzz/cmd_resolve.cpp: libFuzzer target for the command-line resolver and its value grammar.
//
// Input: argument texts separated by NUL bytes, resolved against a fixed parameter table with
// every kind and type. Properties: no crash or hang; success gives exactly one value per
// parameter, of the parameter's type or None; failure gives a non-empty message.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/help.hpp"
#include "cmd/resolve.hpp"

using namespace vorka::cmd;

namespace {

// Parameters are listed in the order the resolver receives them, with positionals mixed among
// options and a flag. Only positionals are marked required; file_name and colour are options with
// no default, while scale has an explicit None as its default.
std::vector<CmdParam> table() {
  auto param = [](std::string name, CmdTypeKind t, CmdParamKind k, std::optional<CmdValue> d = std::nullopt) {
    CmdParam p;
    p.name = name;
    if (k != CmdParamKind::positional) p.long_ = long_option_text(name);
    p.value_type.kind = t;
    if (t == CmdTypeKind::choice) p.value_type.choices = {"red", "green", "bläu"};
    p.kind = k;
    p.required = k == CmdParamKind::positional;
    p.default_ = std::move(d);
    return p;
  };
  return {
      param("count", CmdTypeKind::integer, CmdParamKind::positional),
      param("ratio", CmdTypeKind::floating, CmdParamKind::positional),
      param("file_name", CmdTypeKind::path, CmdParamKind::option),
      param("label", CmdTypeKind::text, CmdParamKind::option, CmdValue{std::string("x")}),
      param("level", CmdTypeKind::integer, CmdParamKind::option, CmdValue{std::int64_t{3}}),
      param("scale", CmdTypeKind::floating, CmdParamKind::option, CmdValue{CmdNone{}}),
      param("ok", CmdTypeKind::boolean, CmdParamKind::positional),
      param("colour", CmdTypeKind::choice, CmdParamKind::option),
      param("dry_run", CmdTypeKind::boolean, CmdParamKind::flag, CmdValue{false}),
  };
}

// Text, path and choice values all share std::string, so this checks the stored type only, not
// whether a choice is one of the listed words. None passes for every type.
bool fits(const CmdValue& v, const CmdParam& p) {
  if (std::holds_alternative<CmdNone>(v)) return true;
  switch (p.value_type.kind) {
    case CmdTypeKind::text:
    case CmdTypeKind::path:
    case CmdTypeKind::choice: return std::holds_alternative<std::string>(v);
    case CmdTypeKind::integer: return std::holds_alternative<std::int64_t>(v);
    case CmdTypeKind::floating: return std::holds_alternative<double>(v);
    case CmdTypeKind::boolean: return std::holds_alternative<bool>(v);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first run and const, so later runs share one table and no input can affect the
  // next.
  static const std::vector<CmdParam> params = table();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  // Ends only at the break, after the last piece, so n NULs give n + 1 arguments: "a\0\0b" gives
  // "a", "" and "b", and empty input gives one empty argument. After a trailing NUL, start equals
  // in.size(), which substr accepts.
  for (std::size_t start = 0;;) {
    std::size_t end = in.find('\0', start);
    args.emplace_back(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  auto result = cmd_resolve_args(args, params);
  if (auto* e = std::get_if<CmdError>(&result)) {
    if (cmd_error_text(*e).empty()) __builtin_trap();
    return 0;
  }
  const auto& resolved = std::get<CmdResolved>(result);
  // Equal sizes together with the lookup of each distinct name below rule out extra keys as well
  // as absent ones.
  if (resolved.values.size() != params.size()) __builtin_trap();
  for (const auto& p : params) {
    auto it = resolved.values.find(p.name);
    if (it == resolved.values.end() || !fits(it->second, p)) __builtin_trap();
    // fits lets None through, so a flag needs this stricter test: it must hold a bool.
    if (p.kind == CmdParamKind::flag && !std::holds_alternative<bool>(it->second)) __builtin_trap();
  }
  // The help text is built only to exercise the formatter; its result is dropped.
  if (resolved.help_requested) (void)command_help_text({"c", std::nullopt, params}, false);
  return 0;
}
