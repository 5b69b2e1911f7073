// text/segment/converter.hpp: simplified and traditional Chinese, one character at a time.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace vorka::text {

class ChineseConverter {
 public:
  ChineseConverter();
  std::string to_traditional(std::string_view text) const;
  std::string to_simplified(std::string_view text) const;
  bool has_traditional(std::string_view text) const;
  bool has_simplified(std::string_view text) const;

 private:
  std::unordered_map<char32_t, char32_t> to_traditional_, to_simplified_;
};

}  // namespace vorka::text
