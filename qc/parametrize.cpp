// qc/parametrize.cpp: name texts and the cartesian expansion.
#include "qc/parametrize.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/text/number_text.hpp"

namespace vorka::qc {

namespace {

// A control character as pytest writes it in an id: \t \n \r, else \xNN (C0, DEL and C1);
// any other character as it is.
std::string name_piece(std::string_view ch) {
  unsigned c = 0x100;
  if (ch.size() == 1) c = static_cast<unsigned char>(ch[0]);
  else if (ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xC2) c = static_cast<unsigned char>(ch[1]);  // U+0080..U+00BF
  if (c == '\t') return "\\t";
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    constexpr char hex[] = "0123456789abcdef";
    return {'\\', 'x', hex[c >> 4], hex[c & 15]};
  }
  return std::string(ch);
}

// Calls piece(text) for each character: a lead byte and the continuation bytes after it.
template <class F>
void each_char(std::string_view text, F&& piece) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xC0) == 0x80) ++len;
    if (!piece(text.substr(i, len))) return;
    i += len;
  }
}

}  // namespace

std::string escaped_name_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&out](std::string_view ch) {
    out += name_piece(ch);
    return true;
  });
  return out;
}

std::string cut_name_text(std::string_view text) {
  std::string escaped = escaped_name_text(text);
  if (escaped.size() <= 20) return escaped;
  // 17 bytes at most, on a character boundary, never inside an escape.
  std::string out;
  each_char(text, [&out](std::string_view ch) {
    std::string piece = name_piece(ch);
    if (out.size() + piece.size() > 17) return false;
    out += piece;
    return true;
  });
  out += "...";
  return out;
}

namespace {
// Shortest digits that read back, as Python writes the float (1e+300, 5e-324, 1e-07, 0.001,
// 0.30000000000000004), a whole number between 1e-4 and 1e16 without its ".0" (2.0 as 2);
// NaN, inf, -inf.
std::string float_name_text(double d) {
  if (!std::isfinite(d)) return float_plain_text(d);
  std::string out = float_repr_text(d);
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  return out;
}
}  // namespace

std::string value_name_text(const ParamValue& value) {
  struct Visit {
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return float_name_text(d); }
    std::string operator()(const std::string& s) const { return cut_name_text(s); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(NoneValue) const { return "None"; }
    std::string operator()(const ParamList& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ',';
        out += value_name_text(l[i]);
      }
      out += ']';
      return out;
    }
    std::string operator()(const std::shared_ptr<const ParamMap>&) const { return "{...}"; }
  };
  return std::visit(Visit{}, value.v);
}

std::string Parameter::problem() const {
  if (name.empty()) return "Parameter name cannot be empty";
  if (values.empty()) return "Parameter '" + name + "' has no values";
  return {};
}

std::string set_name_text(const ParamMap& set) {
  std::vector<std::string> parts;
  parts.reserve(set.size());
  for (const auto& [k, v] : set) parts.push_back(escaped_name_text(k) + "=" + value_name_text(v));
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

std::string ParametrizedTest::add(const Parameter& p) {
  for (const auto& q : parameters)
    if (q.name == p.name) return "Duplicate parameter name: '" + p.name + "'";
  if (auto why = p.problem(); !why.empty()) return why;
  parameters.push_back(p);
  return {};
}

bool ParametrizedTest::count(std::uint64_t& out) const noexcept {
  std::uint64_t n = 1;
  for (const auto& p : parameters) {
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(p.values.size()), &n)) return false;
  }
  out = n;
  return true;
}

void make_ids_distinct(std::vector<std::string>& ids) {
  // Values that differ can share a text (1, 1.0 and "1"): each such id gets its number among
  // them, after "_" where it ends in a digit, skipping numbered ids already taken.
  std::unordered_map<std::string_view, std::size_t> count;
  for (const auto& id : ids) ++count[id];
  if (count.size() == ids.size()) return;
  std::unordered_set<std::string> taken(ids.begin(), ids.end());
  std::unordered_map<std::string, std::size_t> next;
  std::vector<std::string> renamed(ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string& id = ids[i];
    if (count.find(id)->second < 2) continue;
    std::string stem = id + (!id.empty() && id.back() >= '0' && id.back() <= '9' ? "_" : "");
    std::size_t& n = next[id];
    std::string candidate = stem + std::to_string(n);
    while (taken.contains(candidate)) candidate = stem + std::to_string(++n);
    ++n;
    taken.insert(candidate);
    renamed[i] = std::move(candidate);
  }
  ids = std::move(renamed);
}

std::vector<std::pair<std::string, ParamMap>> ParametrizedTest::expand() const {
  std::vector<ParamMap> sets(1);
  for (const auto& p : parameters) {
    std::vector<ParamMap> next;
    next.reserve(sets.size() * p.values.size());
    for (const auto& s : sets) {
      for (const auto& v : p.values) {
        ParamMap copy = s;
        copy.insert_or_assign(p.name, v);
        next.push_back(std::move(copy));
      }
    }
    sets = std::move(next);
  }
  std::vector<std::string> ids;
  ids.reserve(sets.size());
  for (const auto& s : sets) ids.push_back(set_name_text(s));
  make_ids_distinct(ids);
  std::vector<std::pair<std::string, ParamMap>> out;
  out.reserve(sets.size());
  for (std::size_t i = 0; i < sets.size(); ++i) {
    std::string name = parameters.empty() ? base_name : base_name + "[" + ids[i] + "]";
    out.emplace_back(std::move(name), std::move(sets[i]));
  }
  return out;
}

}  // namespace vorka::qc
