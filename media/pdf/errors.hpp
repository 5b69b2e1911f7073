// media/pdf/errors.hpp: the one error table of the PDF reader, writer and module functions.
//
// Every kind reaches Python as ValueError carrying its text.
#pragma once

#include <cstdint>

#include "core/error.hpp"

namespace vorka::media::pdf {

enum class Errc : std::uint8_t { invalid_pdf, parse, page_out_of_range, io, count_ };

inline constexpr ErrorTable<Errc> pdf_errors{
    {Errc::invalid_pdf, ErrorKind::value, "not a valid PDF: {}"},
    {Errc::parse, ErrorKind::value, "parse error: {}"},
    {Errc::page_out_of_range, ErrorKind::value, "page {} out of range (total: {})"},
    {Errc::io, ErrorKind::value, "I/O error: {}"},
};

template <class... A>
[[noreturn]] void fail(Errc code, const A&... args) {
  throw pdf_errors.error(code, args...);
}

}  // namespace vorka::media::pdf
