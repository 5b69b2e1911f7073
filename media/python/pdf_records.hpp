// media/python/pdf_records.hpp: new PageText and PdfInfo objects over reader records.
#pragma once

#include "core/py/ref.hpp"
#include "media/pdf/reader.hpp"

namespace vorka::media {

py::Ref new_page_text(pdf::PageText record);
py::Ref new_pdf_info(pdf::InfoData record);

}  // namespace vorka::media
