// api/python/exception_text.hpp: how a failing Python callback (an MCP tool, an A2A handler)
// is described in the result it turns into.
#pragma once

#include <string>

namespace vorka::api {

// "QualName: str(exc)" of the exception being raised, which is cleared; "<exception str()
// failed>" stands for a str() that raises. Lock held.
std::string take_exception_text();

}  // namespace vorka::api
