// text/template/value.cpp: truthiness, the three text forms, equality and the orderings.
#include "text/template/value.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/text/number_text.hpp"

namespace vorka::tmpl {

namespace {
// Up to 8 entries are found by scanning; the ninth makes append_unique build the slot table.
constexpr std::size_t index_threshold = 8;
std::size_t key_hash(std::string_view k) noexcept { return std::hash<std::string_view>{}(k); }
}  // namespace

[[gnu::cold]] void throw_eval_limit() { throw EvalLimitExceeded(); }
[[gnu::cold]] void throw_build_limit() { throw BuildLimitExceeded(); }

// Works in two modes: without slots_ it scans entries_ in order, otherwise it probes from the
// key's hash until it meets the key or an empty slot. The probe ends because append_unique keeps
// at least half of the slots empty. The result points into entries_, so a later append can leave
// it dangling.
const Value* Dict::find(std::string_view key) const {
  if (slots_.empty()) {
    for (const auto& [k, v] : entries_)
      if (k == key) return &v;
    return nullptr;
  }
  // The slot count is a power of two (build_index starts at 16 and doubles), so the mask both
  // reduces the hash and wraps the probe at the end of the table.
  std::size_t mask = slots_.size() - 1;
  for (std::size_t s = key_hash(key) & mask;; s = (s + 1) & mask) {
    std::uint32_t slot = slots_[s];
    if (slot == 0) return nullptr;
    if (entries_[slot - 1].first == key) return &entries_[slot - 1].second;
  }
}

// Takes the first free slot without looking for an equal key, so the key at position k must be new
// to the index and the table must have a free slot.
void Dict::index_insert(std::size_t k) {
  std::size_t mask = slots_.size() - 1;
  std::size_t s = key_hash(entries_[k].first) & mask;
  while (slots_[s] != 0) s = (s + 1) & mask;
  slots_[s] = static_cast<std::uint32_t>(k + 1);
}

// Rebuilds the whole index with at least two slots per entry of `capacity`: for 9 it needs 18, so
// 16 doubles to 32.
void Dict::build_index(std::size_t capacity) {
  std::size_t size = 16;
  while (size < 2 * capacity) size *= 2;
  slots_.assign(size, 0);
  for (std::size_t k = 0; k < entries_.size(); ++k) index_insert(k);
}

void Dict::insert(std::string key, Value value) {
  // An existing key has its value replaced in place, which keeps its position in the insertion
  // order and leaves the index valid.
  if (Value* found = find(key)) {
    *found = std::move(value);
    return;
  }
  append_unique(std::move(key), std::move(value));
}

// A key that is already present would leave two entries, of which find returns the earlier one.
void Dict::append_unique(std::string key, Value value) {
  entries_.emplace_back(std::move(key), std::move(value));
  // Slots hold position + 1 in 32 bits, so the entry count has to stay within that range.
  if (entries_.size() >= std::numeric_limits<std::uint32_t>::max()) throw std::length_error("map too large");
  if (!slots_.empty()) {
    // With 32 slots the 17th entry gives 34 > 32 and a rebuild to 64. The rebuild already covers
    // the new entry, hence the else.
    if (2 * entries_.size() > slots_.size()) build_index(entries_.size());  // keeps the load at most 1/2
    else index_insert(entries_.size() - 1);
  } else if (entries_.size() > index_threshold) {
    // Sizing by capacity makes a reserve pay off: with 100 reserved, the ninth entry builds 256
    // slots, enough for 128 entries before a rebuild.
    build_index(std::max(entries_.size(), entries_.capacity()));
  }
}

// Depth is one more than that of the deepest item, so an empty list has 1 and [[1]] has 2. It is
// read from the items before they are moved into the list.
Value Value::list(std::vector<Value> items) {
  auto data = std::make_shared<ListData>();
  std::size_t depth = 0;
  for (const auto& v : items) depth = std::max(depth, v.depth());
  data->depth = depth + 1;
  data->items = std::move(items);
  Value out;
  out.v_ = std::shared_ptr<const ListData>(std::move(data));
  return out;
}

namespace {
// A text whose cost goes back to its render's account when it dies.
struct ChargedText {
  std::string text;
  ChargeAccount* account = nullptr;
  ~ChargedText() {
    if (account) account->release_value(text_cost(text.size()));
  }
};
}  // namespace

// The resulting pointer refers to the string but shares ownership of the whole ChargedText block,
// so the charge goes back when the last value sharing the text is gone.
Value::Value(Held& held, std::string&& s)
    : v_([&] {
        auto block = std::make_shared<ChargedText>(std::move(s));
        const std::string* made = &block->text;
        // `take` throws when a limit is passed. The account is still null then, so the destructor
        // gives back nothing that was not taken.
        block->account = held.take(text_cost(made->size()));
        return std::shared_ptr<const std::string>(std::move(block), made);
      }()) {}

Value Held::text(std::string text) { return Value(*this, std::move(text)); }

Value Held::list(std::vector<Value> items) {
  Value out = Value::list(std::move(items));
  auto& data = const_cast<ListData&>(*std::get<5>(out.v_));  // just made: nothing else holds it
  // Charged by capacity, since that is what the vector allocated; ~ListData computes the same
  // amount from the same capacity. As with texts, the account stays null if `take` throws.
  data.account = take(list_cost(data.items.capacity()));
  return out;
}

Value Value::map(Dict dict) {
  std::size_t depth = 0;
  for (const auto& [k, v] : dict.entries()) depth = std::max(depth, v.depth());
  dict.depth = depth + 1;
  Value out;
  out.v_ = std::make_shared<const Dict>(std::move(dict));
  return out;
}

// Reads the depth recorded at construction, so nothing is walked. Scalars count as 0. The variant
// indices 5 and 6 are the Kind values of List and Map.
std::size_t Value::depth() const noexcept {
  if (is(Kind::List)) return std::get<5>(v_)->depth;
  if (is(Kind::Map)) return std::get<6>(v_)->depth;
  return 0;
}

// NaN is truthy, since it differs from 0.0, while -0.0 is not. A string counts by length alone, so
// "0" and "false" are truthy.
bool truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return !v.str().empty();
    case Kind::Int: return v.i() != 0;
    case Kind::Float: return v.f() != 0.0;
    case Kind::Bool: return v.b();
    case Kind::None: return false;
    case Kind::List: return !v.items().empty();
    case Kind::Map: return v.dict().size() != 0;
  }
  return false;
}

std::string float_output_text(double v) {
  std::string s = float_plain_text(v);
  // The isfinite test is needed because floor(inf) == inf would otherwise put ".0" after an
  // infinity.
  if (std::isfinite(v) && std::floor(v) == v) s += ".0";
  return s;
}

namespace {

// Every piece goes through the size check: a list shared with itself ([x, x] doubled 40 times)
// has a text of 2^40 items, small numbers and separators included.
void put(std::string& out, std::string_view piece) {
  check_text_room(out.size(), piece.size());
  out += piece;
}

// The two forms differ in floats, booleans and None. Strings and keys are written unquoted, so
// ["a, b"] and ["a", "b"] give the same text; append_debug tells them apart.
template <bool Output>
void append_text(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::String: put(out, v.str()); break;
    case Kind::Int: put(out, int_text(v.i())); break;
    case Kind::Float: put(out, Output ? float_output_text(v.f()) : float_plain_text(v.f())); break;
    case Kind::Bool: put(out, Output ? (v.b() ? "True" : "False") : (v.b() ? "true" : "false")); break;
    case Kind::None:
      // The output form writes nothing for None, but the list separators stay: [None, 1] becomes
      // "[, 1]".
      if (!Output) put(out, "None");
      break;
    case Kind::List: {
      put(out, "[");
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) put(out, ", ");
        first = false;
        append_text<Output>(out, item);
      }
      put(out, "]");
      break;
    }
    case Kind::Map: {
      put(out, "{");
      bool first = true;
      for (const auto& [k, item] : v.dict().entries()) {
        if (!first) put(out, ", ");
        first = false;
        put(out, k);
        put(out, ": ");
        append_text<Output>(out, item);
      }
      put(out, "}");
      break;
    }
  }
}

// Names the kind of each value, so an Int and a Float of equal value, or None and the string
// "None", stay distinct.
void append_debug(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::String: put(out, "String(" + quoted_text(v.str()) + ")"); break;
    case Kind::Int: put(out, "Int(" + int_text(v.i()) + ")"); break;
    case Kind::Float: put(out, "Float(" + float_debug_text(v.f()) + ")"); break;
    case Kind::Bool: put(out, v.b() ? "Bool(true)" : "Bool(false)"); break;
    case Kind::None: put(out, "None"); break;
    case Kind::List: {
      put(out, "List([");
      bool first = true;
      for (const auto& item : v.items()) {
        if (!first) put(out, ", ");
        first = false;
        append_debug(out, item);
      }
      put(out, "])");
      break;
    }
    case Kind::Map: {
      put(out, "Map({");
      bool first = true;
      for (const auto& [k, item] : v.dict().entries()) {
        if (!first) put(out, ", ");
        first = false;
        put(out, quoted_text(k));
        put(out, ": ");
        append_debug(out, item);
      }
      put(out, "})");
      break;
    }
  }
}

// Compares bytes as unsigned values, so "Z" sorts before "a" and UTF-8 text sorts by code point.
// The result of compare() is reduced to -1, 0 or 1 because its magnitude is unspecified.
int sign_of(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int compare_numbers(const Value& a, const Value& b) {
  // Two integers are compared as integers: as doubles, 2^53 and 2^53 + 1 would come out equal.
  if (a.is(Kind::Int) && b.is(Kind::Int)) return a.i() < b.i() ? -1 : a.i() > b.i() ? 1 : 0;
  double x = a.as_double(), y = b.as_double();
  // NaN has no order, so 0 is returned; values_equal still reports NaN as unequal to itself.
  if (std::isnan(x) || std::isnan(y)) return 0;
  return x < y ? -1 : x > y ? 1 : 0;
}

}  // namespace

void append_output_text(std::string& out, const Value& v) { append_text<true>(out, v); }
void append_filter_text(std::string& out, const Value& v) { append_text<false>(out, v); }

std::string output_text(const Value& v) {
  if (v.is(Kind::String)) return v.str();
  std::string out;
  append_text<true>(out, v);
  return out;
}
std::string filter_text(const Value& v) {
  if (v.is(Kind::String)) return v.str();
  std::string out;
  append_text<false>(out, v);
  return out;
}
std::string debug_text(const Value& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

bool values_equal(const Value& a, const Value& b, RenderBudget& budget) {
  budget.spend();
  // Kinds must match, so Int 1 and Float 1.0 are unequal here although compare_values returns 0
  // for them.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::String: return a.str() == b.str();
    case Kind::Int: return a.i() == b.i();
    case Kind::Float: return a.f() == b.f();
    case Kind::Bool: return a.b() == b.b();
    case Kind::None: return true;
    case Kind::List: {
      const auto &x = a.items(), &y = b.items();
      if (x.size() != y.size()) return false;
      for (std::size_t k = 0; k < x.size(); ++k)
        if (!values_equal(x[k], y[k], budget)) return false;
      return true;
    }
    case Kind::Map: {
      if (a.dict().size() != b.dict().size()) return false;
      for (const auto& [k, v] : a.dict().entries()) {
        // Maps are equal whatever their insertion order. With equal sizes and unique keys, finding
        // each key of `a` in `b` is enough to show that the key sets match.
        const Value* other = b.dict().find(k);
        if (!other || !values_equal(v, *other, budget)) return false;
      }
      return true;
    }
  }
  return false;
}

// Pairs with no order, such as a string and a number or two lists, give 0, so 0 does not imply
// equality.
int compare_values(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  if (a.is(Kind::String) && b.is(Kind::String)) return sign_of(a.str(), b.str());
  return 0;
}

// Unlike compare_values, it orders mixed kinds too, by their filter text: Int 10 comes before the
// string "9" because '1' < '9'.
int compare_for_min_max(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  return sign_of(filter_text(a), filter_text(b));
}

}  // namespace vorka::tmpl
