// core/file_error.hpp: the text of a failed operation on a file the user named, naming the file.
//
//   throw Error(ErrorKind::os, file_error_text(os_error_text(errno), path));
//   // "No such file or directory (os error 2): out/chart.svg"
//
// One form for every component that reads or writes a named file (frame's CSV, workbook and
// columnar files, charts, PDF documents): the failure's own text, then ": " and the path as the
// caller gave it. The exception's class stays the caller's.
#pragma once

#include <string>
#include <string_view>
#include <system_error>

namespace vorka {

// The system's description of errno value err and its number: "No such file or directory (os
// error 2)".
inline std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

// "{what}: {path}".
inline std::string file_error_text(std::string_view what, std::string_view path) {
  std::string out;
  out.reserve(what.size() + 2 + path.size());
  out.append(what).append(": ").append(path);
  return out;
}

}  // namespace vorka
