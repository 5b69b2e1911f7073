// media/python/module.cpp: init_media_module, the population of _media and its four submodules.
// The submodules are attributes only (not entered in sys.modules) and carry no docstring.
#include "core/py/entry.hpp"
#include "core/py/module.hpp"
#include "media/python/assembly.hpp"

namespace vorka {

// Each submodule is filled completely before it is attached to media, and the py::Ref locals own
// the new modules until the lambda ends. An exception stops the sequence where it stands: if the
// audio step throws, image and video are already attributes of media. The lambda returns nothing,
// so the int result comes from entry_status.
int init_media_module(PyObject* media) {
  using namespace media::python;
  return py::entry_status([&] {
    py::Ref image = py::new_module("image");
    py::module_add(image.get(), "Image", image_type());
    py::module_add(image.get(), "PixelFormat", pixel_format_type());
    py::module_add(image.get(), "BlendMode", blend_mode_type());
    add_image_functions(image.get());
    py::module_add_submodule(media, image.get());

    py::Ref video = py::new_module("video");
    py::module_add(video.get(), "Frame", frame_type());
    py::module_add(video.get(), "VideoMeta", video_meta_type());
    py::module_add(video.get(), "VideoReader", video_reader_type());
    py::module_add(video.get(), "VideoWriter", video_writer_type());
    add_video_functions(video.get());
    py::module_add_submodule(media, video.get());

    py::Ref audio = py::new_module("audio");
    py::module_add(audio.get(), "AudioTrack", audio_track_type());
    py::module_add(audio.get(), "SampleFormat", sample_format_type());
    py::module_add_submodule(media, audio.get());

    py::Ref pdf = py::new_module("pdf");
    // The function is declared weak, so its address is null in a build that links no definition;
    // _media.pdf then still exists but is empty.
    if (fill_pdf_module) fill_pdf_module(pdf.get());
    py::module_add_submodule(media, pdf.get());
  });
}

}  // namespace vorka
