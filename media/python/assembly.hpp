// media/python/assembly.hpp: the pieces init_media_module puts together.
#pragma once

#include "core/py/python.hpp"

namespace vorka::media::python {

PyTypeObject* image_type();
PyTypeObject* pixel_format_type();
PyTypeObject* blend_mode_type();
PyTypeObject* audio_track_type();
PyTypeObject* sample_format_type();
PyTypeObject* frame_type();
PyTypeObject* video_meta_type();
PyTypeObject* video_reader_type();
PyTypeObject* video_writer_type();

// Adds the module functions of each submodule.
void add_image_functions(PyObject* image);
void add_video_functions(PyObject* video);

}  // namespace vorka::media::python

namespace vorka {
// Fills the pdf submodule; defined by the PDF binding. Throws on failure. Until it is linked
// in, the submodule stays empty.
[[gnu::weak]] void fill_pdf_module(PyObject* pdf);
}  // namespace vorka
