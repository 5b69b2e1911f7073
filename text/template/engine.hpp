// text/template/engine.hpp: rendering a template source against a context.
//
//   Dict vars; vars.insert("name", Value("World"));
//   Context ctx{{std::move(vars)}};
//   auto out = render_template_source(nullptr, "Hello {{ name }}!", ctx);   // "Hello World!"
//
// A render either gives the whole text or one error message; an error in a parent or included
// template is named for it ("in template 'base': ..."). Every text a render builds (the
// output, string repetition, replace, join, ...) is checked against max_text_bytes before it
// is allocated; the values it builds (texts, lists, a filter's working copies) hold at most
// max_built_bytes at once; includes nest at most max_include_depth deep; a render takes at most
// max_eval_steps steps (value.hpp), each an interrupt point (core/interrupt.hpp). Parsed sources
// are cached by their text (a parse is a pure function of it), within a count and a byte
// budget, so repeated renders and includes of the same source parse once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "text/template/value.hpp"

namespace vorka::tmpl {

inline constexpr std::size_t max_include_depth = 64;

inline constexpr std::size_t max_render_nesting = 256;  // bodies entered, across includes

// Looks a template up by its exact name; nullptr when there is none. The text stays valid for
// the whole render.
using TemplateLoader = std::function<const std::string*(std::string_view name)>;

using Context = std::vector<Dict>;  // scopes, outermost first

struct RenderError {
  std::string message;
};

std::variant<std::string, RenderError> render_template_source(const TemplateLoader* loader, std::string_view source,
                                                              Context& context);

// The filter library (exposed for tests and fuzzing).
// What it builds is held by `budget` (value.hpp); past the budget it throws BuildLimitExceeded.
std::variant<Value, RenderError> apply_template_filter(std::string_view name, const Value& input,
                                                       const std::vector<Value>& args, RenderBudget& budget);

}  // namespace vorka::tmpl
