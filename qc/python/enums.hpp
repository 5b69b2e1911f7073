// qc/python/enums.hpp: the seven test enumerations as Python classes. A member compares equal
// only to members of its own class, has no hash, no index and no ordering, prints its text, and
// every operation that hands one out makes a new object.
#pragma once

#include <cstdint>

#include "core/py/args.hpp"
#include "core/py/ref.hpp"

namespace vorka::qc {

enum class EnumId : std::uint8_t { test_type, test_status, report_format, file_type, profile_phase, fixture_scope, hook_type };

PyTypeObject* enum_type(EnumId id);
py::Ref enum_new_member(EnumId id, std::uint8_t value);
// The member's number; TypeError with the conversion text when o is not a member of the class.
std::uint8_t enum_number(EnumId id, PyObject* o);
// The same for a parsed argument, the TypeError naming the argument.
std::uint8_t enum_arg(EnumId id, const py::Args& args, const char* name);

}  // namespace vorka::qc
