// qc/parametrize.cpp: name texts and the cartesian expansion.
#include "qc/parametrize.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "core/text/fixed_text.hpp"
#include "core/text/number_text.hpp"
#include "core/text/unicode.hpp"

namespace vorka::qc {

std::string cut_name_text(std::string_view text) {
  if (text.size() <= 20) return std::string(text);
  std::size_t cut = char_boundary_at_or_before(text, 17);  // the text stays valid UTF-8
  std::string out(text.substr(0, cut));
  out += "...";
  return out;
}

namespace {
// A fraction by its shortest digits that read back (0.001 and 0.0001 stay apart); a whole
// number by all its digits (2**63 as 9223372036854775808, the value it holds).
std::string float_name_text(double d) {
  if (!std::isfinite(d) || d != std::trunc(d)) return float_plain_text(d);
  std::string out;
  append_fixed_text(out, d, 0);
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
  for (const auto& [k, v] : set) parts.push_back(k + "=" + value_name_text(v));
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
