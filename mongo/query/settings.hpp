// mongo/query/settings.hpp: the process-wide switches of the MongoDB code.
//
// Three switches, all on from load time; nothing in the package changes them. Readers copy
// them under a shared lock. Kept as a record so a reader names the switch it depends on.
#pragma once

namespace vorka::mongo {

struct SecuritySettings {
  bool block_dangerous_operators = true;  // check_filter_safety
  bool redact_errors = true;              // error texts of init and of every operation
  bool keep_hex_strings = true;           // a str is always sent as a string
};

SecuritySettings security_settings() noexcept;

}  // namespace vorka::mongo
