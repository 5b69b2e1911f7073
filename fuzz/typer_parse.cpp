// fuzz/typer_parse.cpp: libFuzzer target for the _typer parser against a two-command app.
//
// Input: the argument vector (program name first) separated by NUL bytes. Properties: no crash
// or hang; a call names one of the two commands and carries exactly that command's parameters;
// every error text is non-empty and a rejection ends with the hint line.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "typer/parser.hpp"

using namespace vorka::typer;

namespace {

TyperAppState app() {
  TyperAppState s;
  s.name = "prog";
  s.help = "A tool";
  TyperCommand hello{"hello", {}, {}, std::string("Say hello"), 0};
  hello.params.push_back({"name", {}, {}, {}, true, false, TyperValueType::text});
  hello.params.push_back({"count", {}, {}, {}, true, false, TyperValueType::integer});
  TyperCommand go{"go", {}, {}, std::nullopt, 1};
  go.params.push_back({"where", {}, {}, {}, true, false, TyperValueType::path});
  go.params.push_back({"fast", {}, {}, {}, true, false, TyperValueType::boolean});
  go.params.push_back({"ratio", {}, {}, {}, true, false, TyperValueType::floating});
  s.commands = {hello, go};
  s.next_index = 2;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const TyperAppState state = app();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  if (size > 0) {
    for (std::size_t start = 0;;) {
      std::size_t end = in.find('\0', start);
      argv.emplace_back(in.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  auto result = typer_parse(state, argv);
  if (auto* e = std::get_if<TyperError>(&result)) {
    if (e->message.empty()) __builtin_trap();
    if (e->message.starts_with("error: ") && !e->message.ends_with("For more information, try '--help'.\n"))
      __builtin_trap();
    return 0;
  }
  const auto& call = std::get<TyperCall>(result);
  if (call.index > 1) __builtin_trap();
  const auto& command = state.commands[call.index];
  if (call.values.size() != command.params.size()) __builtin_trap();
  for (const auto& p : command.params)
    if (!call.values.contains(p.name)) __builtin_trap();
  return 0;
}
