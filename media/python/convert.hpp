// media/python/convert.hpp: argument conversions shared by the media classes.
#pragma once

#include "core/py/args.hpp"
#include "media/image/types.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::media::python {

// A byte-sequence argument (TypeError "argument '{}': ..." on a failed conversion).
ByteBuf byte_buffer_arg(const py::Args& a, std::string_view name);
std::string byte_string_arg(const py::Args& a, std::string_view name);
std::vector<float> samples_arg(const py::Args& a, std::string_view name);
// A member of the enumeration type (an int is refused).
long long enum_arg(const py::Args& a, std::string_view name, PyTypeObject* type);
// A sequence of exactly three bytes (ValueError "expected a sequence of length 3 (got {})").
std::array<std::uint8_t, 3> rgb_arg(const py::Args& a, std::string_view name);

}  // namespace vorka::media::python
