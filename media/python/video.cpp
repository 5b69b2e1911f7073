// media/python/video.cpp: Frame, VideoMeta, VideoReader, VideoWriter and the raw-video functions
// of _media.video.
#include "core/py/cls.hpp"
#include "core/py/module.hpp"
#include "media/python/assembly.hpp"
#include "media/python/convert.hpp"
#include "media/video/video.hpp"

#include <cstdio>

namespace vorka::media::python {

namespace {

using Body = py::Ref (*)(PyObject* self, const py::Args& a);

// Builds the C entry point for one method from its signature and body, both fixed at compile time,
// so each pair gets a function of its own. The parsed Args is a temporary that lives until B has
// returned, so a body may use it throughout but must not keep a reference to it. Bodies of static
// methods ignore self.
template <const py::Signature& S, Body B>
PyObject* call(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref { return B(self, S.parse(av, an, kw)); });
}

// Formats with a fixed number of decimals, rounding as printf does: fixed(29.97, 1) gives "30.0".
std::string fixed(double v, int digits) {
  // The largest double has 309 digits before the point. With a sign, the point, 3 decimals (the
  // most used here) and the terminator that makes 315 bytes, so 512 holds it; snprintf would cut
  // off anything longer.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%.*f", digits, v);
  return buf;
}

// ---- VideoMeta

PyObject* meta_width(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<VideoMeta>(self)->width); });
}
PyObject* meta_height(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<VideoMeta>(self)->height); });
}
PyObject* meta_fps(PyObject* self, void*) {
  return py::entry([&] { return py::floating(py::borrow<VideoMeta>(self)->fps); });
}
PyObject* meta_frame_count(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<VideoMeta>(self)->frame_count); });
}
// Returns the stored duration; nothing is recomputed from frame_count and fps here, so whoever
// fills a VideoMeta has to keep the three in step.
PyObject* meta_duration(PyObject* self, void*) {
  return py::entry([&] { return py::floating(py::borrow<VideoMeta>(self)->duration); });
}
PyObject* meta_codec(PyObject* self, void*) {
  return py::entry([&] { return py::str(py::borrow<VideoMeta>(self)->codec); });
}
// A 640x480 video of 300 frames at 29.97 fps prints as "VideoMeta(640x480, 30.0fps, 300 frames)".
// The rate is rounded for display, so code that needs the exact value should read fps.
PyObject* meta_repr(PyObject* self) {
  return py::entry([&] {
    auto m = py::borrow<VideoMeta>(self);
    return py::str(fill("VideoMeta({}x{}, {}fps, {} frames)", m->width, m->height, fixed(m->fps, 1), m->frame_count));
  });
}

// There is no .new_ entry, so instances come from wrap_meta. The nullptr in each getset row is the
// missing setter, which makes the attribute read-only. The repr function is cast because a type
// slot stores a plain void pointer.
const py::ClassSpec<VideoMeta> meta_spec{{
    .name = "VideoMeta",
    .doc = "The size, rate and length of a video; from VideoReader.meta() or VideoWriter.meta(). Calling the class "
        "raises\n"
        "TypeError.",
    .getset = {{"width", meta_width, nullptr, "The frame width in pixels."},
               {"height", meta_height, nullptr, "The frame height in pixels."},
               {"fps", meta_fps, nullptr, "Frames per second."},
               {"frame_count", meta_frame_count, nullptr, "The number of frames."},
               {"duration", meta_duration, nullptr, "The length in seconds (frame_count / fps)."},
               {"codec", meta_codec, nullptr, "The codec's name (\"raw\" for raw RGB24 frames)."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(meta_repr)}},
}};

// Takes the record by value, so the Python object is a snapshot: later calls on the reader or
// writer do not alter a VideoMeta already handed out.
py::Ref wrap_meta(VideoMeta m) { return py::new_object<VideoMeta>(std::move(m)); }

// ---- Frame

const py::Signature frame_new_sig{"Frame(width, height)", "", "Frame"};
// A type's constructor slot receives a tuple and a dict, not the argument array that methods get,
// hence parse_tuple in place of parse. The type argument is handed on to make_instance so that the
// object is built for the class that was called.
PyObject* frame_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&]() -> py::Ref {
    auto a = frame_new_sig.parse_tuple(args, kwargs);
    auto w = a.extract<std::uint64_t>("width");
    auto h = a.extract<std::uint64_t>("height");
    return py::make_instance<Frame>(type, black_frame(w, h));
  });
}

const py::Signature frame_from_raw_sig{"from_raw(data, width, height, timestamp, index)",
                                       "A frame from raw RGB24 bytes.\n\n"
                                       "Args:\n"
                                       "    data: the pixels, 3 bytes each, row by row.\n"
                                       "    width: the width in pixels.\n"
                                       "    height: the height in pixels.\n"
                                       "    timestamp: the frame's time in seconds.\n"
                                       "    index: the frame's number, from 0.\n\n"
                                       "Returns:\n"
                                       "    A new Frame.",
                                       "Frame"};
// Static, so there is no self to read. Arguments are converted in signature order, and the first
// one that fails ends the call before any Python object exists. The finished Frame is moved into
// the new object, which avoids copying the pixels once more.
py::Ref frame_from_raw_body(PyObject*, const py::Args& a) {
  Frame f;
  f.data = byte_string_arg(a, "data");
  f.width = a.extract<std::uint64_t>("width");
  f.height = a.extract<std::uint64_t>("height");
  f.timestamp = a.extract<double>("timestamp");
  f.index = a.extract<std::uint64_t>("index");
  return py::new_object<Frame>(std::move(f));
}

const py::Signature get_pixel_sig{"get_pixel($self, x, y)",
                                  "One pixel's colour.\n\n"
                                  "Args:\n"
                                  "    x: the column, from 0.\n"
                                  "    y: the row, from 0.\n\n"
                                  "Returns:\n"
                                  "    An (r, g, b) tuple.\n\n"
                                  "Raises:\n"
                                  "    ValueError: the position is outside the frame (\"pixel out of bounds\").",
                                  "Frame"};
// Coordinates are unsigned, so the Python habit of counting from the end with negative indexes has
// no meaning here. The three channels are fetched into a local array first and turned into Python
// ints afterwards.
py::Ref get_pixel_body(PyObject* self, const py::Args& a) {
  auto x = a.extract<std::uint64_t>("x");
  auto y = a.extract<std::uint64_t>("y");
  std::uint8_t px[3];
  // The bounds error is raised from this call, before the tuple is made, so px is read only after
  // it has been filled.
  frame_pixel(*py::borrow<Frame>(self), x, y, px);
  py::Ref t = py::Ref::check(PyTuple_New(3));
  // PyTuple_SetItem takes over the reference, hence release(). It also requires a tuple nobody
  // else holds yet, which is why all three slots are filled before t is returned. If making an int
  // fails, t frees the partly filled tuple.
  for (int i = 0; i < 3; ++i) PyTuple_SetItem(t.get(), i, py::integer(px[i]).release());
  return t;
}

PyObject* frame_width(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<Frame>(self)->width); });
}
PyObject* frame_height(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<Frame>(self)->height); });
}
PyObject* frame_timestamp(PyObject* self, void*) {
  return py::entry([&] { return py::floating(py::borrow<Frame>(self)->timestamp); });
}
PyObject* frame_index(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<Frame>(self)->index); });
}
// Every read builds a new bytes object of the whole frame. At 1920x1080 that is 1920 * 1080 * 3 =
// 6,220,800 bytes, so a caller should keep the result in a variable instead of reading the
// attribute in a loop.
PyObject* frame_data(PyObject* self, void*) {
  return py::entry([&] { return py::bytes(py::borrow<Frame>(self)->data); });
}
// The time is shown to the millisecond: a 2x2 frame with index 1 and timestamp 1/30 prints as
// "Frame(2x2, t=0.033s, idx=1)".
PyObject* frame_repr(PyObject* self) {
  return py::entry([&] {
    auto f = py::borrow<Frame>(self);
    return py::str(fill("Frame({}x{}, t={}s, idx={})", f->width, f->height, fixed(f->timestamp, 3), f->index));
  });
}

// The doc string opens with the call form and a "--" line because CPython splits it there into the
// text signature and the help text; changing that layout would put the raw signature into the
// help. METH_STATIC lets from_raw be called on the class, while get_pixel needs an instance.
const py::ClassSpec<Frame> frame_spec{{
    .name = "Frame",
    .doc = "Frame(width, height)\n--\n\n"
        "One raw RGB24 video frame.\n\n"
        "Args:\n"
        "    width: the width in pixels.\n"
        "    height: the height in pixels.\n\n"
        "Returns a black frame.",
    .new_ = frame_new,
    .methods = {{"from_raw", call<frame_from_raw_sig, frame_from_raw_body>, &frame_from_raw_sig, METH_STATIC},
                {"get_pixel", call<get_pixel_sig, get_pixel_body>, &get_pixel_sig}},
    .getset = {{"width", frame_width, nullptr, "The width in pixels."},
               {"height", frame_height, nullptr, "The height in pixels."},
               {"timestamp", frame_timestamp, nullptr, "The frame's time in seconds."},
               {"index", frame_index, nullptr, "The frame's number, from 0."},
               {"data", frame_data, nullptr, "A copy of the RGB24 pixel bytes."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(frame_repr)}},
}};

// ---- VideoReader

const py::Signature reader_from_raw_sig{"from_raw(data, width, height, fps)",
                                        "Create a VideoReader from raw video data.\n\n"
                                        "Args:\n"
                                        "    data: raw RGB24 frames one after another (bytes).\n"
                                        "    width: the frame width in pixels.\n"
                                        "    height: the frame height in pixels.\n"
                                        "    fps: frames per second.\n\n"
                                        "Returns:\n"
                                        "    A new VideoReader at the first frame.\n\n"
                                        "Raises:\n"
                                        "    ValueError: width or height is 0, or fps is not positive.",
                                        "VideoReader"};
// data is a string of its own, moved into the reader, so the caller may drop or change its object
// afterwards. As an example of the sizes, a 2x2 RGB24 frame takes 12 bytes, so 36 bytes hold 3
// frames, which last 1.5 seconds at 2 fps.
py::Ref reader_from_raw_body(PyObject*, const py::Args& a) {
  std::string data = byte_string_arg(a, "data");
  auto w = a.extract<std::uint64_t>("width");
  auto h = a.extract<std::uint64_t>("height");
  double fps = a.extract<double>("fps");
  return py::new_object<VideoReader>(reader_from_raw(std::move(data), w, h, fps));
}

const py::Signature reader_meta_sig{"meta($self)", "The video's size, rate and length.\n\nReturns:\n    A new VideoMeta.",
                                    "VideoReader"};
// Copies the record stored in the reader. frame_count, duration and fps below read fields of that
// same record, so their answers agree with the VideoMeta returned here.
py::Ref reader_meta_body(PyObject* self, const py::Args&) { return wrap_meta(py::borrow<VideoReader>(self)->meta); }
const py::Signature reader_frame_count_sig{"frame_count($self)", "The number of frames.\n\nReturns:\n    An int.", "VideoReader"};
py::Ref reader_frame_count_body(PyObject* self, const py::Args&) {
  return py::unsigned_integer(py::borrow<VideoReader>(self)->meta.frame_count);
}
const py::Signature reader_duration_sig{"duration($self)", "The length in seconds.\n\nReturns:\n    A float.", "VideoReader"};
py::Ref reader_duration_body(PyObject* self, const py::Args&) {
  return py::floating(py::borrow<VideoReader>(self)->meta.duration);
}
const py::Signature reader_fps_sig{"fps($self)", "Frames per second.\n\nReturns:\n    A float.", "VideoReader"};
py::Ref reader_fps_body(PyObject* self, const py::Args&) { return py::floating(py::borrow<VideoReader>(self)->meta.fps); }
const py::Signature next_frame_sig{"next_frame($self)",
                                   "The next frame.\n\n"
                                   "Returns:\n"
                                   "    A new Frame.\n\n"
                                   "Raises:\n"
                                   "    ValueError: no frames are left.",
                                   "VideoReader"};
// Needs the mutable borrow because reader_next advances the reader. Running out of frames is a
// ValueError, not StopIteration, and the class defines no iterator slots, so Python callers loop
// by frame_count instead of using a for loop on the reader.
py::Ref next_frame_body(PyObject* self, const py::Args&) {
  // The borrow is a temporary that ends with this statement, so the reader is no longer held when
  // the Python object is created below.
  Frame f = reader_next(*py::borrow_mut<VideoReader>(self));
  return py::new_object<Frame>(std::move(f));
}

// Without a .new_ entry, from_raw is the way to get a reader; it is static because no instance
// exists at that point. The other methods work on an instance.
const py::ClassSpec<VideoReader> reader_spec{{
    .name = "VideoReader",
    .doc = "Reads raw RGB24 frames; made by VideoReader.from_raw, calling the class raises TypeError.",
    .methods = {{"from_raw", call<reader_from_raw_sig, reader_from_raw_body>, &reader_from_raw_sig, METH_STATIC},
                {"meta", call<reader_meta_sig, reader_meta_body>, &reader_meta_sig},
                {"frame_count", call<reader_frame_count_sig, reader_frame_count_body>, &reader_frame_count_sig},
                {"duration", call<reader_duration_sig, reader_duration_body>, &reader_duration_sig},
                {"fps", call<reader_fps_sig, reader_fps_body>, &reader_fps_sig},
                {"next_frame", call<next_frame_sig, next_frame_body>, &next_frame_sig}},
}};

// ---- VideoWriter

const py::Signature writer_new_sig{"VideoWriter(width, height, fps)", "", "VideoWriter"};
// writer_new runs before make_instance is entered, so a refused size or rate leaves no half-built
// Python object behind.
PyObject* writer_new_fn(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&]() -> py::Ref {
    auto a = writer_new_sig.parse_tuple(args, kwargs);
    auto w = a.extract<std::uint64_t>("width");
    auto h = a.extract<std::uint64_t>("height");
    double fps = a.extract<double>("fps");
    return py::make_instance<VideoWriter>(type, writer_new(w, h, fps));
  });
}

const py::Signature write_frame_sig{"write_frame($self, frame)",
                                    "Append a frame.\n\n"
                                    "Args:\n"
                                    "    frame: a Frame of the writer's size.",
                                    "VideoWriter"};
// Appends through two borrows held at the same time: a mutable one on the writer and a shared one
// on the frame. They cannot clash, because a Frame and a VideoWriter are different objects.
py::Ref write_frame_body(PyObject* self, const py::Args& a) {
  PyObject* fo = a.get("frame");
  // The result is dropped on purpose: the conversion serves as a type check that fails with the
  // argument's name. It has to come before borrow<Frame>, which is given the bare object and not
  // the name.
  a.extract<Frame*>("frame");
  auto w = py::borrow_mut<VideoWriter>(self);
  auto f = py::borrow<Frame>(fo);
  writer_write(*w, *f);
  return py::none();
}
const py::Signature writer_frame_count_sig{"frame_count($self)", "The number of frames written.\n\nReturns:\n    An int.",
                                          "VideoWriter"};
// Counts the stored frames directly, so the number is current after each write_frame and there is
// no separate counter to maintain.
py::Ref writer_frame_count_body(PyObject* self, const py::Args&) {
  return py::unsigned_integer(py::borrow<VideoWriter>(self)->frames.size());
}
const py::Signature writer_meta_sig{"meta($self)", "The size, rate and length of what was written.\n\nReturns:\n    A new VideoMeta.",
                                    "VideoWriter"};
// Unlike the reader, which returns a stored record, the writer has its meta worked out on each
// call from its present state. A VideoMeta taken before further writes therefore keeps the old
// figures.
py::Ref writer_meta_body(PyObject* self, const py::Args&) { return wrap_meta(writer_meta(*py::borrow<VideoWriter>(self))); }
const py::Signature finalize_sig{"finalize($self)",
                                 "The video written so far.\n\n"
                                 "Returns:\n"
                                 "    The frames' bytes one after another.",
                                 "VideoWriter"};
// Uses the mutable borrow, where frame_count and meta take the shared one, because writer_finalize
// is handed a writer it may modify. Code added here should not rely on the writer being unchanged
// after the call.
py::Ref finalize_body(PyObject* self, const py::Args&) {
  return py::bytes(writer_finalize(*py::borrow_mut<VideoWriter>(self)));
}

// As with Frame, the "--" line in the doc string separates the text signature from the help text.
// Each method row pairs a signature with the call wrapper made from that same signature; the two
// must match, or arguments would be parsed by one description and documented by another.
const py::ClassSpec<VideoWriter> writer_spec{{
    .name = "VideoWriter",
    .doc = "VideoWriter(width, height, fps)\n--\n\n"
        "Collects raw RGB24 frames into one video.\n\n"
        "Args:\n"
        "    width: the frame width in pixels.\n"
        "    height: the frame height in pixels.\n"
        "    fps: frames per second.\n\n"
        "Raises:\n"
        "    ValueError: width or height is 0, or fps is not positive.",
    .new_ = writer_new_fn,
    .methods = {{"write_frame", call<write_frame_sig, write_frame_body>, &write_frame_sig},
                {"frame_count", call<writer_frame_count_sig, writer_frame_count_body>, &writer_frame_count_sig},
                {"meta", call<writer_meta_sig, writer_meta_body>, &writer_meta_sig},
                {"finalize", call<finalize_sig, finalize_body>, &finalize_sig}},
}};

// ---- functions

const py::Signature clip_video_sig{"clip_video(data, width, height, fps, start, end)",
                                   "Clip video to a time range.\n\n"
                                   "Args:\n"
                                   "    data: raw RGB24 frames one after another (bytes).\n"
                                   "    width: the frame width in pixels.\n"
                                   "    height: the frame height in pixels.\n"
                                   "    fps: frames per second.\n"
                                   "    start: the first second kept.\n"
                                   "    end: the second where the kept part ends.\n\n"
                                   "Returns:\n"
                                   "    The kept frames' bytes.\n\n"
                                   "Raises:\n"
                                   "    ValueError: start is not before end."};
// Written out by hand because frames_fn passes just a size to its operation, while this one also
// needs the rate and the time range. The three doubles are initialised from left to right, so a
// bad fps is reported before a bad start or end.
PyObject* clip_video_fn(PyObject*, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = clip_video_sig.parse(av, an, kw);
    std::string data = byte_string_arg(a, "data");
    auto w = a.extract<std::uint64_t>("width");
    auto h = a.extract<std::uint64_t>("height");
    double fps = a.extract<double>("fps"), start = a.extract<double>("start"), end = a.extract<double>("end");
    return py::bytes(clip_video(data, w, h, fps, start, end));
  });
}

// Shared entry point for operations that take frames and a size and return new bytes. The
// operation and its signature are template arguments, so each instance is a plain C function with
// no state to look up. Op sees a view of the local data string and returns a string of its own, so
// nothing it returns depends on data.
template <std::string (*Op)(std::string_view, std::uint64_t, std::uint64_t), const py::Signature& S>
PyObject* frames_fn(PyObject*, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = S.parse(av, an, kw);
    std::string data = byte_string_arg(a, "data");
    auto w = a.extract<std::uint64_t>("width");
    auto h = a.extract<std::uint64_t>("height");
    return py::bytes(Op(data, w, h));
  });
}
// Output is a third of the input: three 2x2 frames come in as 36 bytes and go out as 12, one for
// each pixel.
const py::Signature to_grayscale_sig{"to_grayscale(data, width, height)",
                                     "Convert video to grayscale.\n\n"
                                     "Args:\n"
                                     "    data: raw RGB24 frames one after another (bytes).\n"
                                     "    width: the frame width in pixels.\n"
                                     "    height: the frame height in pixels.\n\n"
                                     "Returns:\n"
                                     "    The frames as bytes, one grey byte per pixel.\n\n"
                                     "Raises:\n"
                                     "    ValueError: width or height is 0, or data is not whole frames."};
// One result frame fewer than the input: three 2x2 frames, 36 bytes, give 2 * 4 = 8 bytes. A pixel
// going from (10, 20, 30) to (13, 20, 36) yields (3 + 0 + 6) / 3 = 3.
const py::Signature frame_diff_sig{"frame_diff(data, width, height)",
                                   "Compute frame differences.\n\n"
                                   "Args:\n"
                                   "    data: raw RGB24 frames one after another (bytes).\n"
                                   "    width: the frame width in pixels.\n"
                                   "    height: the frame height in pixels.\n\n"
                                   "Returns:\n"
                                   "    For each frame after the first, one byte per pixel: the mean absolute "
                                   "difference of its channels from\n"
                                   "    the frame before.\n\n"
                                   "Raises:\n"
                                   "    ValueError: width or height is 0, data is not whole frames, or it has fewer "
                                   "than 2 frames."};

// The signature appears twice in each of these definitions, once to parse the arguments and once
// as the pointer stored with the function. Both must name the same object.
const py::FunctionDef frame_diff_def{"frame_diff", frames_fn<frame_diff, frame_diff_sig>, &frame_diff_sig};
const py::FunctionDef to_grayscale_def{"to_grayscale", frames_fn<to_grayscale, to_grayscale_sig>, &to_grayscale_sig};
const py::FunctionDef clip_video_def{"clip_video", clip_video_fn, &clip_video_sig};

}  // namespace

// These four sit outside the unnamed namespace so that other files can link to them. Each finds
// its Python type by the C++ type alone; the specs above are not named again.
PyTypeObject* frame_type() { return py::type_object<Frame>(); }
PyTypeObject* video_meta_type() { return py::type_object<VideoMeta>(); }
PyTypeObject* video_reader_type() { return py::type_object<VideoReader>(); }
PyTypeObject* video_writer_type() { return py::type_object<VideoWriter>(); }

// Adds the three functions and no classes; code that wants the types gets them from the four
// functions above. The module is passed twice, as the owner given to py::function and as the place
// where the name is added.
void add_video_functions(PyObject* video) {
  py::module_add(video, "frame_diff", py::function(video, frame_diff_def));
  py::module_add(video, "to_grayscale", py::function(video, to_grayscale_def));
  py::module_add(video, "clip_video", py::function(video, clip_video_def));
}

}  // namespace vorka::media::python
