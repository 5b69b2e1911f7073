// fuzz/template.cpp: libFuzzer target for the template engine.
//
// Input: UTF-8 template source (cut at the first invalid byte), rendered against a fixed
// context with a loader that knows three templates (one includes itself).
// Properties: a render gives text or an error message, never a crash or a hang; the text
// stays within the size limit.
#include <cstdint>
#include <string>

#include "core/text/unicode.hpp"
#include "text/template/engine.hpp"

using namespace vorka::tmpl;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view src(reinterpret_cast<const char*>(data), size);
  while (!src.empty() && !vorka::valid_utf8(src)) src.remove_suffix(1);
  static const std::string base = "<{% block a %}A{% endblock %}|{% block b %}{{ x }}{% endblock %}>";
  static const std::string item = "[{{ loop.index }}:{{ x|upper }}]";
  static const std::string self = "{% include 'self' %}";
  TemplateLoader loader = [](std::string_view name) -> const std::string* {
    if (name == "base") return &base;
    if (name == "item") return &item;
    if (name == "self") return &self;
    return nullptr;
  };
  Dict vars;
  vars.insert("x", Value("té<&>"));
  vars.insert("n", Value(std::int64_t{-9223372036854775807 - 1}));
  vars.insert("f", Value(0.1));
  vars.insert("xs", Value::list({Value(1), Value("a"), Value(), Value(2.5), Value(true)}));
  Dict m;
  m.insert("k", Value("v"));
  m.insert("l", Value::list({Value(3), Value(1)}));
  vars.insert("m", Value::map(std::move(m)));
  Context ctx;
  ctx.push_back(std::move(vars));
  auto result = render_template_source(&loader, src, ctx);
  if (auto* text = std::get_if<std::string>(&result))
    if (text->size() > max_text_bytes) __builtin_trap();
  return 0;
}
