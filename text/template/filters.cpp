// text/template/filters.cpp: the filter library.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <unordered_set>

#include "core/text/html_escape.hpp"
#include "core/text/unicode.hpp"
#include "text/template/engine.hpp"

namespace vorka::tmpl {

namespace {

// Applies one named template filter to a value. apply_template_filter walks a chain of name
// comparisons; short filters are done in place, longer ones in helpers that take the same input,
// arguments and budget. Texts and lists built from the input are charged to the render's budget
// through a Held, before the work where the size can be known and otherwise once the text exists.
// Errors are thrown as RenderError from any depth and turned into a returned value at the end of
// apply_template_filter, while TextTooLarge and BuildLimitExceeded pass through to the caller.
[[noreturn]] void fail(std::string message) { throw RenderError{std::move(message)}; }

// The filter text of a value without copying a String's text.
std::string_view text_of(const Value& v, std::string& scratch) {
  // The view points into v or into scratch, so both must outlive it and scratch must not be
  // changed while the view is in use.
  if (v.is(Kind::String)) return v.str();
  scratch = filter_text(v);
  return scratch;
}

// The last character of a non-empty text (no list of characters: that took 16 bytes a character).
std::string_view last_char(std::string_view s) { return s.substr(char_boundary_at_or_before(s, s.size() - 1)); }

// A text the filter made, held by the render's budget.
Value built_text(RenderBudget& budget, std::string text) {
  // The text exists before its bytes are counted here. Filters that can work out the size
  // beforehand, such as replace and escape, hold first and build afterwards.
  return budget.hold(text_cost(text.size())).text(std::move(text));
}

// Converts without ever casting an out-of-range double, which would be undefined behaviour.
std::int64_t saturating_int(double v) {
  // NaN fails both range comparisons below and would otherwise reach the cast.
  if (std::isnan(v)) return 0;
  // The bound is 2^63, which a double holds exactly; 2^63 - 1 has no double of its own, hence >=
  // here. The lower bound -2^63 is itself a valid result, hence a plain < on the next line.
  if (v >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (v < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(v);  // in range: truncates toward zero
}

// Accepts one optional sign and ASCII digits, nothing else: "+5" gives 5, while " 5", "5.0" and
// "+-5" give 0.
std::int64_t parse_int_text(std::string_view s) {
  bool plus = !s.empty() && s.front() == '+';
  // from_chars takes a leading minus but not a plus, so the plus is removed here and the minus
  // stays in s.
  if (plus) s.remove_prefix(1);
  // Used for the check alone. After a plus no minus is skipped, so "+-5" fails the digit test
  // instead of being read as -5.
  std::string_view digits = !plus && !s.empty() && s.front() == '-' ? s.substr(1) : s;
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A number beyond 64 bits gives 0, unlike a float input, which saturates.
  if (ec != std::errc{} || end != s.data() + s.size()) return 0;
  return v;
}

// Folds a only, so b must already be lower case. The cast to unsigned char is needed because
// tolower is undefined for negative char values.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
  return true;
}

// Checks the whole text against a decimal grammar before strtod sees it, since strtod by itself
// would also take leading white space, hexadecimal and a numeric prefix of other text. Text that
// does not fit gives 0.0.
double parse_float_text(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (ieq(body, "inf") || ieq(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  // The sign is dropped here: "-nan" and "nan" give the same value.
  if (ieq(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t p = 0, digits = 0;
  while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p, ++digits;
  if (p < body.size() && body[p] == '.') {
    ++p;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p, ++digits;
  }
  // Digits may stand on either side of the point, so "5." and ".5" pass, but "." and "e5" have
  // none and stop here.
  if (digits == 0) return 0.0;
  if (p < body.size() && (body[p] == 'e' || body[p] == 'E')) {
    ++p;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) ++p;
    std::size_t exp_start = p;
    while (p < body.size() && body[p] >= '0' && body[p] <= '9') ++p;
    // An exponent mark needs at least one digit: "1e" and "1e+" give 0.0, not 1.0.
    if (p == exp_start) return 0.0;
  }
  if (p != body.size()) return 0.0;
  // strtod needs a terminating null, which a view does not promise. The copy is of s, not body, so
  // the sign is included.
  std::string text(s);
  return std::strtod(text.c_str(), nullptr);  // correctly rounded; overflow gives infinity
}

// First character by its upper-case mapping, the rest of the text lower-cased as a whole.
std::string capitalised(std::string_view word) {
  if (word.empty()) return {};
  std::size_t p = 0;
  next_char(word, p);
  std::string out = to_upper_full(word.substr(0, p));
  // "hELLO wORLD" becomes "Hello world": later words are lowered too. The title filter calls this
  // word by word to get "Hello World".
  std::string rest = to_lower_full(word.substr(p));
  // Case mapping can change the byte length, so the check uses the mapped pieces, not the size of
  // the input.
  check_text_room(out.size(), rest.size());
  return out + rest;
}

// Calls each(word) for the maximal runs of characters that are not white space, in order.
template <class Each>
void for_each_word(std::string_view s, Each each) {
  // p is the start of the next unread character; q and r look one character ahead, so p moves only
  // once that character has been classified. The words handed out are views into s.
  std::size_t p = 0;
  while (p < s.size()) {
    std::size_t q = p;
    char32_t c = next_char(s, q);
    if (is_white_space(c)) {
      p = q;
      continue;
    }
    std::size_t start = p;
    p = q;
    while (p < s.size()) {
      std::size_t r = p;
      // p stays on the white space, which ends the word just before it; the outer loop then skips
      // it.
      if (is_white_space(next_char(s, r))) break;
      p = r;
    }
    each(s.substr(start, p - start));
  }
}

// The filter texts of a list's items for a filter that keeps them all at once (sort, unique): a
// String is its own text, so a list holding one long text many times costs nothing more; each
// other item's text is made once, in order, and held.
class WorkingTexts {
 public:
  // Counts the items that are not Strings first, so the private constructor can hold and reserve
  // exactly that many string objects.
  WorkingTexts(const std::vector<Value>& items, RenderBudget& budget) : WorkingTexts(others(items), budget) {}
  std::string_view of(const Value& v) {
    if (v.is(Kind::String)) return v.str();
    // Call this at most once for each item of the list given to the constructor. Further texts
    // would outgrow the reserved storage, and the move would invalidate views already handed out.
    owned_.push_back(filter_text(v));
    // The string object was held by the constructor, so taking off the cost of an empty text
    // leaves the part that grows with length.
    held_.more(text_cost(owned_.back().size()) - text_cost(0));
    return owned_.back();
  }

 private:
  WorkingTexts(std::size_t others, RenderBudget& budget) : held_(budget.hold(others * sizeof(std::string))) {
    owned_.reserve(others);  // never moved again: the views handed out stay valid
  }
  static std::size_t others(const std::vector<Value>& items) {
    std::size_t n = 0;
    for (const auto& v : items) n += !v.is(Kind::String);
    return n;
  }

  Held held_;  // declared first: the texts go before their bytes are given back
  std::vector<std::string> owned_;
};

// Anything but a list is returned unchanged, whatever the separator.
Value join_filter(const Value& input, const std::vector<Value>& args, RenderBudget& budget) {
  if (!input.is(Kind::List)) return input;
  std::string sep = args.empty() ? std::string() : filter_text(args[0]);
  std::string out;
  // A flag rather than a test for empty output, because the first item may itself be empty: ["",
  // "a"] joined by "," gives ",a".
  bool first = true;
  for (const auto& item : input.items()) {
    if (!first) {
      check_text_room(out.size(), sep.size());
      out += sep;
    }
    first = false;
    append_filter_text(out, item);
  }
  return built_text(budget, std::move(out));
}

// Counts the hits, checks and holds the exact result size, then builds in a second pass. Replacing
// "X" by "--" in "aXbX" has 2 hits and keeps 2 bytes, so the result takes 2 + 2 * 2 = 6.
Value replace_filter(const Value& input, const std::vector<Value>& args, RenderBudget& budget) {
  if (args.size() < 2) fail("replace filter requires 2 arguments (old, new)");
  std::string text = filter_text(input), old_text = filter_text(args[0]), new_text = filter_text(args[1]);
  // The result's size is known before anything is built: check it first.
  std::size_t hits = 0;
  // An empty old text would match without advancing in the search loops, so it is handled apart:
  // "ab" with "-" gives 3 hits and "-a-b-".
  if (old_text.empty()) {
    hits = char_count(text) + 1;  // every character boundary, both ends included
  } else {
    // Resumes after each hit, so matches do not overlap: "aaa" holds "aa" once. The building loop
    // below steps the same way, which keeps its output at the size computed here.
    for (std::size_t p = text.find(old_text); p != std::string::npos; p = text.find(old_text, p + old_text.size()))
      ++hits;
  }
  std::size_t kept = text.size() - (old_text.empty() ? 0 : hits * old_text.size());
  // Dividing the limit avoids a product that could overflow; the emptiness test also guards the
  // division by zero. After this line hits * new_text.size() can be computed directly.
  if (!new_text.empty() && hits > max_text_bytes / new_text.size()) throw TextTooLarge();
  check_text_room(kept, hits * new_text.size());
  Held held = budget.hold(text_cost(kept + hits * new_text.size()));
  std::string out;
  out.reserve(kept + hits * new_text.size());
  if (old_text.empty()) {
    out += new_text;
    std::size_t p = 0;
    while (p < text.size()) {
      std::size_t start = p;
      next_char(text, p);
      out.append(text, start, p - start);
      out += new_text;
    }
    return held.text(std::move(out));
  }
  std::size_t p = 0;
  for (;;) {
    std::size_t hit = text.find(old_text, p);
    std::size_t end = hit == std::string::npos ? text.size() : hit;
    out.append(text, p, end - p);
    if (hit == std::string::npos) break;
    out += new_text;
    p = hit + old_text.size();
  }
  return held.text(std::move(out));
}

// An integer is returned as it is, whatever number of digits is asked for. A missing or
// non-integer argument means 0 digits.
Value round_filter(const Value& input, const std::vector<Value>& args) {
  if (input.is(Kind::Int)) return input;
  if (!input.is(Kind::Float)) fail("round filter requires a number");
  std::int32_t p = 0;
  if (!args.empty() && args[0].is(Kind::Int))
    p = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(args[0].i())));
  // Widened to 64 bits before negation, since the smallest 32-bit value has no 32-bit positive
  // counterpart.
  std::uint64_t n = p < 0 ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(p)) : static_cast<std::uint64_t>(p);
  double scale = 1.0, base = 10.0;
  // Power of ten by repeated squaring. For n = 5 (binary 101) scale becomes 10, base goes through
  // 100 to 10^4, and the last bit makes scale 10^5.
  while (n) {
    if (n & 1) scale *= base;
    base *= base;
    n >>= 1;
  }
  // Negative digits round to the left of the point: with -2, 1234.0 is scaled to 12.34, rounded to
  // 12 and scaled back to 1200.
  if (p < 0) scale = 1.0 / scale;
  // std::round takes halves away from zero, so 2.5 gives 3.0 and -2.5 gives -3.0, where Python's
  // round would pick the even neighbour.
  return Value(std::round(input.f() * scale) / scale);
}

Value truncate_filter(const Value& input, const std::vector<Value>& args, RenderBudget& budget) {
  std::string text = filter_text(input);
  // A negative length turns into a huge unsigned one, so the text is returned whole. Without an
  // integer argument the limit is 255.
  std::uint64_t n = args.size() > 0 && args[0].is(Kind::Int) ? static_cast<std::uint64_t>(args[0].i()) : 255;
  std::string end = args.size() > 1 && args[1].is(Kind::String) ? args[1].str() : std::string("...");
  // Characters, not bytes: "日本語" is three long.
  if (char_count(text) <= n) return built_text(budget, std::move(text));
  std::uint64_t end_chars = char_count(end);
  // The ending counts towards n: with n = 5 and "...", "Hello world" keeps 2 characters and gives
  // "He...".
  if (n > end_chars) {
    std::uint64_t keep = n - end_chars;
    std::size_t p = 0;
    for (std::uint64_t k = 0; k < keep && p < text.size(); ++k) next_char(text, p);
    return built_text(budget, text.substr(0, p) + end);
  }
  // The ending takes up all n characters or more, so none of the text is kept and the ending is
  // returned uncut.
  return built_text(budget, std::move(end));
}

// Integers add exactly (beyond 64 bits "Integer overflow"), floats as floats; any other item fails.
Value sum_filter(const Value& input) {
  // Sums in whole until the first float, then carries the total over to acc for good. [1, 2, 0.5,
  // 3] reaches whole = 3, then acc = 3.5 and 6.5. An empty list gives the integer 0.
  if (!input.is(Kind::List)) fail("sum filter requires a list");
  std::int64_t whole = 0;
  double acc = 0.0;
  bool any_float = false;
  for (const auto& item : input.items()) {
    if (item.is(Kind::Int) || item.is(Kind::Bool)) {  // a bool counts 0 or 1, as in Python
      std::int64_t i = item.is(Kind::Int) ? item.i() : std::int64_t{item.b()};
      if (any_float) acc += static_cast<double>(i);
      else if (__builtin_add_overflow(whole, i, &whole)) fail("Integer overflow");
    } else if (item.is(Kind::Float)) {
      if (!any_float) acc = static_cast<double>(whole);
      acc += item.f();
      any_float = true;
    } else {
      fail("sum filter requires numbers, got " + debug_text(item));
    }
  }
  return any_float ? Value(acc) : Value(whole);
}

}  // namespace

// Each branch checks its own arguments and input kind and then returns or fails, so an unmatched
// name reaches the failure at the end. Surplus arguments are ignored.
std::variant<Value, RenderError> apply_template_filter(std::string_view name, const Value& input,
                                                       const std::vector<Value>& args, RenderBudget& budget) {
  try {
    if (name == "abs") {
      if (input.is(Kind::Int)) {
        if (input.i() == std::numeric_limits<std::int64_t>::min()) fail("Integer overflow");  // no 64-bit negation
        return input.i() < 0 ? Value(-input.i()) : input;
      }
      if (input.is(Kind::Float)) return Value(std::fabs(input.f()));
      fail("abs filter requires a number");
    }
    if (name == "batch") {
      if (args.empty() || !args[0].is(Kind::Int)) fail("batch filter requires a size argument");
      // Zero would divide by zero in the count below. A negative size becomes a huge unsigned one
      // and gives a single run with the entire list.
      if (args[0].i() == 0) fail("batch size must be > 0");
      if (!input.is(Kind::List)) fail("batch filter requires a list");
      auto size = static_cast<std::uint64_t>(args[0].i());
      const auto& items = input.items();
      // Rounds up without adding size - 1, which could overflow for a huge size: 7 items by 3 give
      // 2 + 1 = 3 runs, of 3, 3 and 1 items.
      const std::uint64_t count = items.size() / size + (items.size() % size != 0);
      // One hold covers the outer list, the fixed cost of each run and the items copied into the
      // runs, so the runs below are made without further holds.
      Held held = budget.hold(list_cost(count) + count * list_cost(0) + items.size() * sizeof(Value));
      std::vector<Value> runs;
      runs.reserve(count);
      for (std::size_t k = 0; k < items.size();) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, items.size() - k));
        runs.push_back(held.list(std::vector<Value>(items.begin() + static_cast<std::ptrdiff_t>(k),
                                                    items.begin() + static_cast<std::ptrdiff_t>(k + n))));
        k += n;
      }
      return held.list(std::move(runs));
    }
    if (name == "capitalize") return built_text(budget, capitalised(filter_text(input)));
    if (name == "default" || name == "d") {
      // Only None and the empty text are replaced. Other values that count as nothing elsewhere,
      // such as 0, false or an empty list, are kept.
      if (input.is(Kind::String) && !input.str().empty()) return input;
      if (input.is(Kind::String) || input.is(Kind::None)) return args.empty() ? Value(std::string()) : args[0];
      return input;
    }
    if (name == "escape" || name == "e") {
      std::string scratch, out;
      std::string_view text = text_of(input, scratch);
      // Text with nothing to escape is not rebuilt: a String input is returned itself and costs
      // the budget nothing.
      if (text.find_first_of("&<>\"'") == std::string_view::npos)
        return input.is(Kind::String) ? input : built_text(budget, std::string(text));
      const std::size_t size = html_escaped_size(text, HtmlQuotes::both);
      check_text_room(0, size);
      Held held = budget.hold(text_cost(size));
      append_html_escaped(out, text, HtmlQuotes::both);
      return held.text(std::move(out));
    }
    if (name == "first" || name == "last") {
      bool first = name == "first";
      if (input.is(Kind::String)) {
        const std::string& text = input.str();
        if (text.empty()) return Value();
        // A whole character, not a byte, so a multi-byte character comes out intact.
        return built_text(budget, std::string(first ? first_chars(text, 1) : last_char(text)));
      }
      if (input.is(Kind::List)) {
        if (input.items().empty()) return Value();
        return first ? input.items().front() : input.items().back();
      }
      fail(first ? "first filter requires a list or string" : "last filter requires a list or string");
    }
    if (name == "float") {
      if (input.is(Kind::Float)) return input;
      if (input.is(Kind::Int)) return Value(static_cast<double>(input.i()));
      if (input.is(Kind::String)) return Value(parse_float_text(input.str()));
      return Value(0.0);
    }
    if (name == "int") {
      switch (input.kind()) {
        case Kind::Int: return input;
        // Text must be a plain integer: "3.7" gives 0, while the float 3.7 truncates to 3.
        case Kind::String: return Value(parse_int_text(input.str()));
        case Kind::Float: return Value(saturating_int(input.f()));
        case Kind::Bool: return Value(std::int64_t{input.b() ? 1 : 0});
        default: return Value(std::int64_t{0});
      }
    }
    if (name == "join") return join_filter(input, args, budget);
    if (name == "length") {
      if (input.is(Kind::String)) return Value(static_cast<std::int64_t>(char_count(input.str())));
      if (input.is(Kind::List)) return Value(static_cast<std::int64_t>(input.items().size()));
      if (input.is(Kind::Map)) return Value(static_cast<std::int64_t>(input.dict().size()));
      // Other kinds are measured by their text, so the integer 123 has length 3.
      return Value(static_cast<std::int64_t>(char_count(filter_text(input))));
    }
    if (name == "list") {
      if (input.is(Kind::List)) return input;
      if (input.is(Kind::String)) {
        // Held before anything is made: about 90 bytes a character.
        const std::string& text = input.str();
        const std::size_t count = char_count(text);
        Held held = budget.hold(list_cost(count) + count * text_cost(1));
        std::vector<Value> items;
        items.reserve(count);
        for (std::size_t p = 0; p < text.size();) {
          std::size_t start = p;
          next_char(text, p);
          items.emplace_back(held, text.substr(start, p - start));
        }
        return held.list(std::move(items));
      }
      // Any other value, a map included, becomes the single item of a new list.
      return budget.hold(list_cost(1)).list({input});
    }
    if (name == "lower" || name == "upper") {
      std::string scratch;
      std::string_view text = text_of(input, scratch);
      std::string mapped = name == "lower" ? to_lower_full(text) : to_upper_full(text);
      check_text_room(0, mapped.size());
      return built_text(budget, std::move(mapped));
    }
    if (name == "map") {
      if (args.empty() || !args[0].is(Kind::String)) fail("map filter requires an attribute name");
      if (!input.is(Kind::List)) fail("map filter requires a list");
      Held held = budget.hold(list_cost(input.items().size()));
      std::vector<Value> out;
      out.reserve(input.items().size());
      for (const auto& item : input.items()) {
        // An item that is not a map, or lacks the key, yields None, so the result has as many
        // items as the input.
        const Value* v = item.is(Kind::Map) ? item.dict().find(args[0].str()) : nullptr;
        out.push_back(v ? *v : Value());
      }
      return held.list(std::move(out));
    }
    if (name == "max" || name == "min") {
      bool want_max = name == "max";
      if (!input.is(Kind::List)) fail(want_max ? "max filter requires a list" : "min filter requires a list");
      const auto& items = input.items();
      if (items.empty()) return Value();
      std::size_t best = 0;
      for (std::size_t k = 1; k < items.size(); ++k) {
        int c = compare_for_min_max(items[k], items[best]);
        // Among equal items max picks the last and min the first.
        if (want_max ? c >= 0 : c < 0) best = k;
      }
      return items[best];
    }
    // The language has no tests to select by: passing the input through would look like a filter.
    if (name == "reject" || name == "select") fail(std::string(name) + " filter is not supported");
    if (name == "replace") return replace_filter(input, args, budget);
    if (name == "reverse") {
      if (input.is(Kind::List)) {
        Held held = budget.hold(list_cost(input.items().size()));
        return held.list(std::vector<Value>(input.items().rbegin(), input.items().rend()));
      }
      std::string scratch, out;
      std::string_view text = text_of(input, scratch);
      Held held = budget.hold(text_cost(text.size()));
      out.reserve(text.size());
      for (std::size_t end = text.size(); end > 0;) {
        // Walks back one whole character at a time and copies its bytes in their own order;
        // reversing bytes would break multi-byte characters. "aé" gives "éa".
        std::size_t start = char_boundary_at_or_before(text, end - 1);
        out.append(text, start, end - start);
        end = start;
      }
      return held.text(std::move(out));
    }
    if (name == "round") return round_filter(input, args);
    if (name == "sort") {
      if (!input.is(Kind::List)) fail("sort filter requires a list");
      // Strings are their own keys (a list may hold one long text many times); other items' texts
      // are made once each and held.
      const auto& items = input.items();
      // Must outlive keyed, whose views point into these texts or into the items themselves.
      WorkingTexts texts(items, budget);
      using Keyed = std::pair<std::string_view, std::size_t>;
      Held held = budget.hold(list_cost(items.size()) + items.size() * sizeof(Keyed));
      std::vector<Keyed> keyed;
      keyed.reserve(items.size());
      for (std::size_t k = 0; k < items.size(); ++k) keyed.emplace_back(texts.of(items[k]), k);
      // Compares texts byte by byte, so the integer 10 sorts before 9. Items with equal texts keep
      // their input order.
      std::stable_sort(keyed.begin(), keyed.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      std::vector<Value> out;
      out.reserve(items.size());
      // The index leads back to the original value, so numbers stay numbers in the sorted list.
      for (const auto& [text, k] : keyed) out.push_back(items[k]);
      return held.list(std::move(out));
    }
    if (name == "string") return input.is(Kind::String) ? input : built_text(budget, filter_text(input));
    if (name == "strip" || name == "trim") {
      std::string scratch;
      // The trimmed view points into the input or scratch, so the result needs its own copy.
      return built_text(budget, std::string(trim_white_space(text_of(input, scratch))));
    }
    if (name == "sum") return sum_filter(input);
    if (name == "title") {
      std::string scratch, out;
      // Words are joined by single spaces whatever separated them: "  hello   WORLD " gives "Hello
      // World".
      for_each_word(text_of(input, scratch), [&](std::string_view w) {
        if (!out.empty()) {
          check_text_room(out.size(), 1);
          out += ' ';
        }
        std::string word = capitalised(w);
        check_text_room(out.size(), word.size());
        out += word;
      });
      return built_text(budget, std::move(out));
    }
    if (name == "truncate") return truncate_filter(input, args, budget);
    if (name == "unique") {
      if (!input.is(Kind::List)) fail("unique filter requires a list");
      const auto& items = input.items();
      WorkingTexts texts(items, budget);
      // A set entry: its node (next pointer, view, hash: 48 bytes from malloc) and a bucket.
      Held held = budget.hold(list_cost(items.size()) + items.size() * 56);
      // Holds views only; texts is declared earlier and so is destroyed after it.
      std::unordered_set<std::string_view> seen;
      seen.reserve(items.size());
      std::vector<Value> out;
      for (const auto& item : items)
        if (seen.insert(texts.of(item)).second) out.push_back(item);
      return held.list(std::move(out));
    }
    if (name == "wordcount") {
      std::string scratch;
      std::int64_t words = 0;
      for_each_word(text_of(input, scratch), [&](std::string_view) { ++words; });
      return Value(words);
    }
    // fail does not return, so control cannot run off the end of the try block without a result.
    fail("Unknown filter: " + std::string(name));
  } catch (RenderError& e) {
    return std::move(e);
  }
}

}  // namespace vorka::tmpl
