// schema/python/py_settings.hpp: SettingsValue to Python.
#pragma once

#include "core/py/ref.hpp"
#include "schema/settings_value.hpp"

namespace vorka::schema {

py::Ref settings_value_to_py(const SettingsValue& value);

}  // namespace vorka::schema
