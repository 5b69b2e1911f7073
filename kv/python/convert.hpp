// kv/python/convert.hpp: Python objects to KvValue and back (interpreter lock held).
//
//   KvValue v = py_to_kv_value(obj);     // TypeError "Unsupported type: tuple" ...
//   py::Ref o = kv_value_to_py(std::move(v));
//
// Both refuse nesting deeper than max_depth with RecursionError. py_to_kv_value holds a
// reference to every item it converts: str() of a class named Decimal is user code and may
// change the container being converted (a changed dict raises RuntimeError).
#pragma once

#include "core/py/ref.hpp"
#include "kv/value.hpp"

namespace vorka::kv {

KvValue py_to_kv_value(PyObject* obj);
py::Ref kv_value_to_py(KvValue&& v);

}  // namespace vorka::kv
