// qc/report/format.hpp: the report formats, by their stored numbers (ReportFormat in Python).
#pragma once

#include <cstdint>

namespace vorka::qc {

enum class ReportFormat : std::uint8_t { markdown, html, json, yaml, junit, console };

}  // namespace vorka::qc
