// qc/parametrize.hpp: parameter values, parameters, parameter sets and the expansion of a
// parametrised test into named instances.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorka::qc {

struct ParamValue;
using ParamList = std::vector<ParamValue>;
using ParamMap = std::map<std::string, ParamValue, std::less<>>;

struct NoneValue {};

struct ParamValue {
  // integer, float, string, boolean, none, list, dictionary (boxed: a value holds its own maps)
  std::variant<std::int64_t, double, std::string, bool, NoneValue, ParamList, std::shared_ptr<const ParamMap>> v;
};

// The text a value gives to instance names: a float by its shortest digits as Python writes it
// (a whole number below 1e16 without ".0"), a str escaped and cut (cut_name_text).
std::string value_name_text(const ParamValue& value);
// The text with its control characters escaped as pytest writes them in ids: \t \n \r, other C0
// controls, DEL and C1 controls as \xNN.
std::string escaped_name_text(std::string_view text);
// The escaped text; past 20 bytes, its 17-byte cut (on a character boundary, never inside an
// escape), then "...".
std::string cut_name_text(std::string_view text);

struct Parameter {
  std::string name;
  std::vector<ParamValue> values;
  // Empty when valid; else the message of the first failed check.
  std::string problem() const;
};

std::string set_name_text(const ParamMap& set);
// Ids that occur more than once get a number each ("1" -> "1_0", "1_1"; "a" -> "a0", "a1"),
// never one another id already has; ids that occur once are kept.
void make_ids_distinct(std::vector<std::string>& ids);

struct ParametrizedTest {
  std::string base_name;
  std::vector<Parameter> parameters;

  // Empty when added; else the message of the first failed check.
  std::string add(const Parameter& p);
  // The product of the value counts; false when it passes 2^64 - 1.
  bool count(std::uint64_t& out) const noexcept;
  // Every instance in order: name and set. The caller checks the count first.
  std::vector<std::pair<std::string, ParamMap>> expand() const;
};

}  // namespace vorka::qc
