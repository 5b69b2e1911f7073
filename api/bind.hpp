// api/bind.hpp: bind_parameters, which checks a matched request against its route's
// declared parameters and body type and builds the values handed to the route handler.
//
// Path values start with every capture, query values with every query parameter (declared or
// not), header values hold the declared headers only (under the declared name; the request's
// header is found whatever its letter case). An absent parameter takes its default (not
// validated), or fails as "missing" when it is required and has none. Failures of all four
// steps (path, query, header, body) are collected in that order; none stops the others.
// Typed text parameters: path, query and header values arrive as text, so a parameter
// declared integer, float or boolean is validated on a copy converted by the environment-text
// rules ("42", "-1.5e3", "yes"); text that does not convert is validated as it is, and fails
// as a type error. The values handed on keep the text.
// Threads: any thread, no Python; the route and the record are only read.
#pragma once

#include <variant>

#include "api/errors.hpp"
#include "api/records.hpp"
#include "api/route_table.hpp"

namespace vorka::api {

// RequestValues, or the non-empty failure list.
std::variant<RequestValues, FailureList> bind_parameters(const HttpRoute& route, const RequestRecord& record);

}  // namespace vorka::api
