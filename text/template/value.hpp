// text/template/value.hpp: TemplateValue, the one value type of the template engine.
//
//   Value v = Value::list({Value(1), Value()});
//   output_text(v);   // "[1, ]"
//   filter_text(v);   // "[1, None]"
//   debug_text(v);    // "List([Int(1), None])"
//
// Strings, lists and maps are immutable and shared, so reading a variable or an element copies
// a pointer, never the tree; a "copy" in the language is this sharing (nothing can mutate a
// value in place). Maps keep insertion order and index themselves once they grow. Lists and
// maps record their nesting depth so building one past max_value_depth can be refused before
// evaluation, printing and freeing would recurse that deep.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/interrupt.hpp"

namespace vorka::tmpl {

inline constexpr std::size_t max_value_depth = 200;
// The size limit of every text a render builds, checked before the text grows past it.
inline constexpr std::size_t max_text_bytes = std::size_t{1} << 28;

struct TextTooLarge : std::exception {
  const char* what() const noexcept override { return "Text too large (limit 268435456 bytes)"; }
};
// Throws TextTooLarge when a text of `have` bytes cannot grow by `more`.
inline void check_text_room(std::size_t have, std::size_t more) {
  if (more > max_text_bytes || have > max_text_bytes - more) throw TextTooLarge();
}

// Evaluation steps one render may take: expressions, loop iterations, filter calls (and the
// items or bytes a filter goes over), element comparisons; a step is a few nanoseconds, so the
// limit is a second or two of work. A shared value can make one `==` walk 2^40 elements, and
// nested loops multiply; a page of 100,000 table rows takes a few million steps.
inline constexpr std::uint64_t max_eval_steps = std::uint64_t{1} << 28;
// A loop iteration (a scope and a loop map set up) costs about ten comparisons.
inline constexpr std::uint64_t iteration_steps = 10;

struct EvalLimitExceeded : std::exception {
  const char* what() const noexcept override { return "Template evaluation limit exceeded"; }
};

// The bytes the values a render built may hold at once: twice the text limit, so a render can
// keep its longest text and a second one made from it. Without it a list of a text's characters
// took about 100 bytes a character (26 GB for a text within the text limit), and repeated sets
// could keep any number of texts of the limit's size.
inline constexpr std::size_t max_built_bytes = std::size_t{1} << 29;

struct BuildLimitExceeded : std::exception {
  const char* what() const noexcept override { return "Template memory limit exceeded (limit 536870912 bytes)"; }
};

// Out of line, so the inline checks below stay a compare and a branch.
[[noreturn]] void throw_eval_limit();
[[noreturn]] void throw_build_limit();

// The bytes held by what one render built. A value that carries a charge gives it back when it
// dies, so what counts is what is alive: a value replaced by `set`, or whose scope or statement
// ended, no longer counts, while one still held by another name or a list does. The account
// lives as long as its render or any such value, whichever is longer (values set in the caller's
// scope outlive the render). A render's values are made and dropped on one thread at a time, so
// the counts are plain.
struct ChargeAccount {
  std::size_t held = 0;
  std::size_t values = 0;  // values alive that carry a charge
  bool render_over = false;

  void release_value(std::size_t bytes) noexcept {
    held -= bytes;
    if (--values == 0 && render_over) delete this;
  }
};

class Held;
class Value;

// One render's budget: the steps left (each spend is also an interrupt point, core/interrupt.hpp)
// and the bytes its built values hold. Every builder (texts, lists, a filter's working copies)
// holds what it takes before it takes it (`hold`), or, for a text whose size shows only once
// made, just after (a text is never past the text limit); building costs a step per 64 bytes as
// well. The values made through a `Held` carry their own cost until they die (ChargeAccount);
// working copies count while the `Held` lives.
class RenderBudget {
 public:
  RenderBudget() : account_(new ChargeAccount) {}
  ~RenderBudget() {
    account_->render_over = true;
    if (account_->values == 0) delete account_;
  }
  RenderBudget(const RenderBudget&) = delete;
  RenderBudget& operator=(const RenderBudget&) = delete;

  void spend(std::uint64_t steps = 1) {
    if (steps > left_) throw_eval_limit();
    left_ -= steps;
    interrupt_point(steps);
  }
  [[nodiscard]] Held hold(std::size_t bytes);

 private:
  friend class Held;
  void charge(std::size_t bytes) {
    if (bytes > max_built_bytes - account_->held) throw_build_limit();
    account_->held += bytes;
    const std::uint64_t steps = bytes / 64;
    if (steps > left_) throw_eval_limit();
    left_ -= steps;
    // A small value is no interrupt point of its own (the expression that built it was one): the
    // thread-local countdown costs more than the rest of holding it.
    if (steps >= 64) interrupt_point(steps);
  }

  std::uint64_t left_ = max_eval_steps;
  ChargeAccount* account_;
};

// Bytes held for values being built and a filter's working copies; what it still holds goes back
// when it ends. A value made through it (`text`, `list`) takes its own cost along.
class [[nodiscard]] Held {
 public:
  Held(RenderBudget& budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
  Held(Held&& other) noexcept : budget_(other.budget_), bytes_(std::exchange(other.bytes_, 0)) {}
  Held& operator=(Held&&) = delete;
  ~Held() { budget_.account_->held -= bytes_; }

  void more(std::size_t bytes) {
    budget_.charge(bytes);
    bytes_ += bytes;
  }
  Value text(std::string text);  // for a vector, emplace_back(held, text) builds it in place
  Value list(std::vector<Value> items);

 private:
  // Moves `cost` to a value just made, holding what this lacks first.
  ChargeAccount* take(std::size_t cost) {
    if (cost > bytes_) more(cost - bytes_);
    bytes_ -= cost;
    ++budget_.account_->values;
    return budget_.account_;
  }

  friend class Value;
  RenderBudget& budget_;
  std::size_t bytes_;
};

inline Held RenderBudget::hold(std::size_t bytes) {
  charge(bytes);
  return Held(*this, bytes);
}

struct ListData;
class Dict;

enum class Kind : std::uint8_t { String = 0, Int = 1, Float = 2, Bool = 3, None = 4, List = 5, Map = 6 };

class Value {
 public:
  Value() : v_(std::monostate{}) {}
  explicit Value(std::string s) : v_(std::make_shared<const std::string>(std::move(s))) {}
  explicit Value(std::shared_ptr<const std::string> s) : v_(std::move(s)) {}  // shares the text
  Value(Held& held, std::string&& s);  // a text that takes its cost from `held` (Held::text)
  explicit Value(const char* s) : Value(std::string(s)) {}
  explicit Value(std::int64_t i) : v_(i) {}
  explicit Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  explicit Value(double f) : v_(f) {}
  explicit Value(bool b) : v_(b) {}
  static Value list(std::vector<Value> items);  // depth computed from the items
  static Value map(Dict dict);                  // depth computed from the values

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is(Kind k) const noexcept { return kind() == k; }
  bool is_number() const noexcept { return is(Kind::Int) || is(Kind::Float); }
  const std::string& str() const { return *std::get<0>(v_); }
  std::int64_t i() const { return std::get<1>(v_); }
  double f() const { return std::get<2>(v_); }
  bool b() const { return std::get<3>(v_); }
  const std::vector<Value>& items() const;
  const Dict& dict() const;
  double as_double() const { return is(Kind::Int) ? static_cast<double>(i()) : f(); }
  // The map for in-place reuse when no other value shares it, else nullptr.
  Dict* unshared_dict() noexcept;
  std::size_t depth() const noexcept;

 private:
  friend class Held;
  std::variant<std::shared_ptr<const std::string>, std::int64_t, double, bool, std::monostate,
               std::shared_ptr<const ListData>, std::shared_ptr<const Dict>>
      v_;
};

struct ListData {
  std::vector<Value> items;
  std::size_t depth = 1;
  ChargeAccount* account = nullptr;  // set when a render holds its slots (Held::list)
  ~ListData();
};

// An ordered map with a lookup index built past a few entries; replacing a key keeps its place.
class Dict {
 public:
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key) { return const_cast<Value*>(std::as_const(*this).find(key)); }
  void insert(std::string key, Value value);
  // For keys known to be absent (a Python dict's keys are unique): no lookup first.
  void append_unique(std::string key, Value value);
  void reserve(std::size_t n) { entries_.reserve(n); }
  void clear() noexcept {
    entries_.clear();
    slots_.clear();
  }
  Value& value_at(std::size_t k) { return entries_[k].second; }
  std::size_t size() const noexcept { return entries_.size(); }
  const std::vector<std::pair<std::string, Value>>& entries() const noexcept { return entries_; }
  std::size_t depth = 1;

 private:
  std::vector<std::pair<std::string, Value>> entries_;
  void build_index(std::size_t capacity);
  void index_insert(std::size_t k);
  // Open addressing over entry positions (position + 1; 0 is empty), built past a few entries.
  std::vector<std::uint32_t> slots_;
};

// What a new value takes from the heap, as RenderBudget counts it: a text's shared block (count
// and string object, 64 bytes as malloc hands them out) and its characters past the 15 kept in
// the string object; a list's shared block and one slot per item.
constexpr std::size_t text_cost(std::size_t bytes) noexcept { return 64 + (bytes > 15 ? bytes + 1 : 0); }
constexpr std::size_t list_cost(std::size_t items) noexcept { return 64 + items * sizeof(Value); }

inline ListData::~ListData() {
  if (account) account->release_value(list_cost(items.capacity()));
}

inline const std::vector<Value>& Value::items() const { return std::get<5>(v_)->items; }
inline const Dict& Value::dict() const { return *std::get<6>(v_); }
inline Dict* Value::unshared_dict() noexcept {
  auto* p = std::get_if<6>(&v_);
  return p && p->use_count() == 1 ? const_cast<Dict*>(p->get()) : nullptr;
}

bool truthy(const Value& v);
std::string output_text(const Value& v);
std::string filter_text(const Value& v);
std::string debug_text(const Value& v);
void append_output_text(std::string& out, const Value& v);
void append_filter_text(std::string& out, const Value& v);
bool values_equal(const Value& a, const Value& b, RenderBudget& budget);  // one step per pair compared
int compare_values(const Value& a, const Value& b);   // -1, 0, 1
int compare_for_min_max(const Value& a, const Value& b);
std::string float_output_text(double v);

}  // namespace vorka::tmpl
