// media/python/image.cpp: the Image class, PixelFormat, BlendMode and gradient_h of _media.image.
#include "core/py/buffer_read.hpp"
#include "core/py/cls.hpp"
#include "core/py/lazy.hpp"
#include "core/py/long_work.hpp"
#include "core/py/module.hpp"
#include "media/image/codec.hpp"
#include "media/image/ops.hpp"
#include "media/python/assembly.hpp"
#include "media/python/convert.hpp"

#include <cstring>

namespace vorka::media::python {

// Binds Image to Python. A Signature parses a call, a body converts the arguments and borrows the
// images involved, and image_work runs the pixel operation without the interpreter lock before
// wrapping its result as a new Image. Operations that share a shape share a body: unary for those
// without arguments, kernel_body for those with a window size. set_pixel is the one method that
// changes its receiver, under an exclusive borrow. image_spec joins names, signatures and bodies,
// while gradient_h stands apart as a module function.
PyTypeObject* pixel_format_type() {
  // Constant-initialised, so the holder exists before any code runs; the enumeration itself is
  // built by the lambda on demand.
  static constinit py::Lazy<PyTypeObject*> t;
  return t.get([] {
    // These numbers travel both ways: format_arg casts a member's number to the C++ PixelFormat
    // and get_format turns the stored format back into a member. They must therefore equal the C++
    // enumerators, or an image would be read with the wrong number of bytes per pixel.
    return py::new_enum_type("PixelFormat",
                             "How an Image stores a pixel: Gray (1 byte), Rgb (3), Rgba (4), Hsv (3) or Lab (3).",
                             {{"Gray", 0}, {"Rgb", 1}, {"Rgba", 2}, {"Hsv", 3}, {"Lab", 4}});
  });
}

PyTypeObject* blend_mode_type() {
  static constinit py::Lazy<PyTypeObject*> t;
  return t.get([] {
    // blend_body casts the member's number to the C++ BlendMode without a table between, so
    // changing the order or the numbers on one side alone would silently pick another formula.
    return py::new_enum_type("BlendMode", "How Image.blend mixes two pixels.",
                             {{"Normal", 0},
                              {"Multiply", 1},
                              {"Screen", 2},
                              {"Overlay", 3},
                              {"Add", 4},
                              {"Difference", 5}});
  });
}

namespace {

using Body = py::Ref (*)(PyObject* self, const py::Args& a);

// Makes one plain function per signature and body, since the method table stores function pointers
// and has no place for captured state. Two methods may share a body and still parse differently,
// because the signature is part of the instantiation.
template <const py::Signature& S, Body B>
PyObject* call(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  // The Args made by parse lives until B has returned, which covers the image work too: bodies run
  // that work to its end before returning. Parsing inside the lambda also lets entry see argument
  // errors.
  return py::entry([&]() -> py::Ref { return B(self, S.parse(av, an, kw)); });
}

// Moves the pixels into the new Python object. It has to run with the interpreter lock held, as it
// creates an object.
py::Ref wrap(Image im) { return py::new_object<Image>(std::move(im)); }

// Image work runs without the interpreter lock. Its inputs are held by shared borrows
// (py::borrow) taken before and dropped after, with the lock held: set_pixel from another thread
// meanwhile fails with "Already borrowed" instead of changing pixels under the work, so a result
// is always that of the image as it was when the call began.
template <class F>
py::Ref image_work(F&& work) {
  // The argument is evaluated first, so the pixel work is over and long_work has returned before
  // wrap creates the Python object. work itself must not touch Python objects or reference counts,
  // as it runs without the lock.
  return wrap(py::long_work(work));
}

// enum_arg refuses an int, so the cast gets a number that pixel_format_type lists. Shared by the
// constructor and from_raw, whose parameter must stay named "format".
PixelFormat format_arg(const py::Args& a) {
  return static_cast<PixelFormat>(enum_arg(a, "format", pixel_format_type()));
}

// An operation without arguments on the receiver.
template <Image (*Op)(const Image&)>
py::Ref unary(PyObject* self, const py::Args&) {
  // Held in a local, not a temporary, so the borrow outlasts the work and is dropped after the
  // result is wrapped. The lambda may capture it by reference because it runs before this function
  // returns.
  auto im = py::borrow<Image>(self);
  return image_work([&] { return Op(*im); });
}

// The doc text is empty because the help for the constructor is in image_spec's own doc.
const py::Signature new_sig{"Image(width, height, format)", "", "Image"};
// Uses the constructor's calling form, a tuple and a dictionary, which is why it calls parse_tuple
// and enters py::entry itself instead of going through the call template.
PyObject* image_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return py::entry([&]() -> py::Ref {
    auto a = new_sig.parse_tuple(args, kwargs);
    auto w = a.extract<std::uint32_t>("width");
    auto h = a.extract<std::uint32_t>("height");
    auto f = format_arg(a);
    // type is passed on, where wrap would name no type, so that a call on a subclass can make an
    // instance of that subclass. The pixels are made first, without the lock; the Python object
    // follows with it held.
    return py::make_instance<Image>(type, py::long_work([&] { return make_image(w, h, f); }));
  });
}

const py::Signature from_raw_sig{"from_raw(data, width, height, format)",
                                 "Create from raw bytes.\n\n"
                                 "Args:\n"
                                 "    data: the pixel bytes, row by row (bytes or a buffer).\n"
                                 "    width: the width in pixels.\n"
                                 "    height: the height in pixels.\n"
                                 "    format: a PixelFormat.\n\n"
                                 "Returns:\n"
                                 "    A new Image (its size is checked by the operations that read it).",
                                 "Image"};
// Stores the fields as given and does not compare the data with width, height and format. For
// example, 5 bytes as a 2x2 Rgb image, which needs 12, still make an Image: pixel (0, 0) can be
// read, but (1, 0) ends at byte 6 and is refused by pixel_offset.
py::Ref from_raw_body(PyObject*, const py::Args& a) {
  Image im;
  // Copied into a buffer the image owns, so later changes to the caller's object do not reach the
  // pixels.
  im.data = byte_buffer_arg(a, "data");
  im.width = a.extract<std::uint32_t>("width");
  im.height = a.extract<std::uint32_t>("height");
  im.format = format_arg(a);
  return wrap(std::move(im));
}

const py::Signature decode_sig{"decode(data)",
                               "Decode an image from encoded bytes (JPEG, PNG, BMP, WebP, GIF).\n"
                               "Format is auto-detected from the byte header.\n\n"
                               "Args:\n"
                               "    data: the encoded file (bytes or a buffer).\n\n"
                               "Returns:\n"
                               "    A new Image (GIF: its first frame).\n\n"
                               "Raises:\n"
                               "    ValueError: the data is not a supported image or is damaged.\n"
                               "    MemoryError: the pixels would not fit in memory.",
                               "Image"};
py::Ref decode_body(PyObject*, const py::Args& a) {
  // Decoding runs without the lock. A bytes object cannot change meanwhile and is read in place
  // (no second copy of a large file); any other buffer, which another thread could write while
  // the decoder reads it, is decoded from a copy of its own.
  PyObject* data = a.get("data");
  // The exact check leaves out subclasses of bytes, which take the copying path below like other
  // buffers.
  if (PyBytes_CheckExact(data)) {
    // Declared outside the lambda so that the view lasts for the whole decode. The bytes object
    // behind it is kept alive by the caller's arguments until the call returns.
    py::BytesView file(data);
    return image_work([&] { return decode_image(file.bytes()); });
  }
  // The copy is made while the lock is still held; from here on the decoder reads memory that no
  // Python code can reach.
  std::string file = byte_string_arg(a, "data");
  return image_work([&] { return decode_image(file); });
}

const py::Signature encode_sig{"encode($self, format=\"png\")",
                               "Encode the image to bytes in the specified format.\n"
                               "Supported formats: \"png\", \"jpeg\"/\"jpg\", \"bmp\", \"webp\".",
                               "Image"};
py::Ref encode_body(PyObject* self, const py::Args& a) {
  // A shared borrow, so other threads can still read or encode the same image while this one is
  // being encoded.
  auto im = py::borrow<Image>(self);
  // The default is written here and in encode_sig's text. Keep the two equal, since the signature
  // is what help shows.
  std::string format = a.extract_or<std::string>("format", "png");
  // Encoding yields bytes and not an Image, so this calls long_work directly; the Python bytes
  // object is created afterwards, with the lock held again.
  return py::bytes(py::long_work([&] { return encode_image(*im, format); }));
}

const py::Signature n_pixels_sig{"n_pixels($self)",
                                 "The number of pixels.\n\n"
                                 "Returns:\n"
                                 "    width * height, an int.",
                                 "Image"};
py::Ref n_pixels_body(PyObject* self, const py::Args&) {
  auto im = py::borrow<Image>(self);
  // One factor is widened before multiplying. In 32 bits a 65536 x 65536 image would count 0
  // pixels; in 64 bits the product is 4294967296.
  return py::unsigned_integer(std::uint64_t{im->width} * im->height);
}

// The offset of pixel (x, y), checked against the size and the buffer.
std::size_t pixel_offset(const Image& im, std::uint32_t x, std::uint32_t y) {
  // x is checked on its own because x equal to the width would otherwise land on the first pixel
  // of the next row. An image with zero width or height has no valid position, so any x and y stop
  // here.
  if (x >= im.width || y >= im.height) value_error("pixel out of bounds");
  unsigned bpp = bytes_per_pixel(im.format);
  // Rows follow each other without padding. In an Rgb image 10 pixels wide, (3, 2) is pixel 2 * 10
  // + 3 = 23 and starts at byte 69. y is widened first so that the row product is not computed in
  // 32 bits.
  std::uint64_t off = (std::uint64_t{y} * im.width + x) * bpp;
  // A position inside the declared size can still lie past the data, since from_raw accepts a
  // short buffer. The requirement is the end of the pixel, not its start: byte 69 with 3 bytes per
  // pixel needs 72 bytes.
  require_bytes(im, off + bpp);
  return static_cast<std::size_t>(off);
}

const py::Signature get_pixel_sig{"get_pixel($self, x, y)",
                                  "One pixel's bytes.\n\n"
                                  "Args:\n"
                                  "    x: the column, from 0.\n"
                                  "    y: the row, from 0.\n\n"
                                  "Returns:\n"
                                  "    The pixel's bytes (b\"L\" for a grey 76).\n\n"
                                  "Raises:\n"
                                  "    ValueError: the position is outside the image.",
                                  "Image"};
py::Ref get_pixel_body(PyObject* self, const py::Args& a) {
  auto x = a.extract<std::uint32_t>("x");
  auto y = a.extract<std::uint32_t>("y");
  // Taken after the arguments are converted, and held while the bytes are read below.
  auto im = py::borrow<Image>(self);
  std::size_t off = pixel_offset(*im, x, y);
  // Points into the image's own buffer, so the bytes object has to be built while the borrow is
  // alive. Its length follows the format: 1 byte for Gray, 4 for Rgba.
  return py::bytes({reinterpret_cast<const char*>(im->data.data() + off), bytes_per_pixel(im->format)});
}

const py::Signature set_pixel_sig{"set_pixel($self, x, y, pixel)",
                                  "Set one pixel.\n\n"
                                  "Args:\n"
                                  "    x: the column, from 0.\n"
                                  "    y: the row, from 0.\n"
                                  "    pixel: the pixel's bytes, as many as the format has channels.\n\n"
                                  "Raises:\n"
                                  "    ValueError: the position is outside the image or pixel has the wrong length.",
                                  "Image"};
// Changes pixels in place. The checks come before the single write, so a call that fails leaves
// the image as it was.
py::Ref set_pixel_body(PyObject* self, const py::Args& a) {
  // The exclusive borrow comes first. If another thread is working on this image, the call fails
  // here, before its arguments are looked at. It must stay exclusive: a shared one would let the
  // write happen under running work.
  auto im = py::borrow_mut<Image>(self);
  auto x = a.extract<std::uint32_t>("x");
  auto y = a.extract<std::uint32_t>("y");
  // Copied out before use, so a value that is not a byte sequence fails before the image is
  // touched.
  ByteBuf pixel = byte_buffer_arg(a, "pixel");
  // Comes before the length check, so a call wrong in both position and length reports the
  // position.
  std::size_t off = pixel_offset(*im, x, y);
  unsigned bpp = bytes_per_pixel(im->format);
  // Requires exact equality. A shorter value would make the copy below read past its end, and a
  // longer one would be cut without notice: an Rgb image takes 3 bytes and refuses the 4 of an
  // Rgba pixel.
  if (pixel.size() != bpp) value_error(fill("pixel must have {} bytes (got {})", bpp, pixel.size()));
  std::memcpy(im->data.data() + off, pixel.data(), bpp);
  return py::none();
}

// From here to rotate90_sig the signatures have no body of their own. image_spec pairs each with
// unary and the library function of the same name, so adding another operation without arguments
// takes a signature and a row.
const py::Signature to_gray_sig{"to_gray($self)",
                                "Convert to Gray (Rgba through Rgb, its alpha dropped).\n\n"
                                "Returns:\n"
                                "    A new Image; this one is unchanged.\n\n"
                                "Raises:\n"
                                "    ValueError: the image is Gray, Hsv or Lab (\"input must be RGB\").",
                                "Image"};
const py::Signature to_rgb_sig{"to_rgb($self)",
                               "Convert to Rgb (an Rgba image's alpha is dropped).\n\n"
                               "Returns:\n"
                               "    A new Image; this one is unchanged.",
                               "Image"};
const py::Signature to_hsv_sig{"to_hsv($self)",
                               "Convert to Hsv (Rgba through Rgb).\n\n"
                               "Returns:\n"
                               "    A new Image; this one is unchanged.\n\n"
                               "Raises:\n"
                               "    ValueError: the image is Gray, Hsv or Lab (\"input must be RGB\").",
                               "Image"};
const py::Signature to_lab_sig{"to_lab($self)",
                               "Convert to Lab (Rgba through Rgb).\n\n"
                               "Returns:\n"
                               "    A new Image; this one is unchanged.\n\n"
                               "Raises:\n"
                               "    ValueError: the image is Gray, Hsv or Lab (\"input must be RGB\").",
                               "Image"};
const py::Signature sobel_sig{"sobel($self)",
                              "The Sobel gradient magnitude.\n\n"
                              "Returns:\n"
                              "    A new Image; this one is unchanged.\n\n"
                              "Raises:\n"
                              "    ValueError: the image is not Gray.",
                              "Image"};
const py::Signature equalize_sig{"equalize($self)",
                                 "Equalise the histogram.\n\n"
                                 "Returns:\n"
                                 "    A new Image; this one is unchanged.",
                                 "Image"};
const py::Signature gaussian_blur_sig{"gaussian_blur($self)",
                                      "Blur with a 3x3 Gaussian kernel.\n\n"
                                      "Returns:\n"
                                      "    A new Image; this one is unchanged.",
                                      "Image"};
const py::Signature sharpen_sig{"sharpen($self)",
                                "Sharpen with a 3x3 kernel.\n\n"
                                "Returns:\n"
                                "    A new Image; this one is unchanged.",
                                "Image"};
const py::Signature flip_horizontal_sig{"flip_horizontal($self)",
                                        "Mirror left to right.\n\n"
                                        "Returns:\n"
                                        "    A new Image; this one is unchanged.",
                                        "Image"};
const py::Signature flip_vertical_sig{"flip_vertical($self)",
                                      "Mirror top to bottom.\n\n"
                                      "Returns:\n"
                                      "    A new Image; this one is unchanged.",
                                      "Image"};
const py::Signature rotate90_sig{"rotate90($self)",
                                 "Rotate by 90 degrees.\n\n"
                                 "Returns:\n"
                                 "    A new Image; this one is unchanged.",
                                 "Image"};

const py::Signature canny_sig{"canny($self, low_thresh, high_thresh)",
                              "Canny edge detection.\n\n"
                              "Args:\n"
                              "    low_thresh: the gradient under which no pixel is an edge.\n"
                              "    high_thresh: the gradient over which a pixel is surely an edge.\n\n"
                              "Returns:\n"
                              "    A new Image; this one is unchanged.\n\n"
                              "Raises:\n"
                              "    ValueError: the image is not Gray.",
                              "Image"};
// The thresholds are passed on as given, without being ordered or limited here. Both are converted
// before the image is borrowed, low_thresh first.
py::Ref canny_body(PyObject* self, const py::Args& a) {
  double lo = a.extract<double>("low_thresh"), hi = a.extract<double>("high_thresh");
  auto im = py::borrow<Image>(self);
  return image_work([&] { return canny(*im, lo, hi); });
}

const py::Signature histogram_sig{"histogram($self)",
                                  "Count the pixel values.\n\n"
                                  "Returns:\n"
                                  "    A list of 256 counts, one per byte value.\n\n"
                                  "Raises:\n"
                                  "    ValueError: the image is not Gray.",
                                  "Image"};
// Returns counts, not pixels, so it uses long_work directly and builds its list afterwards.
py::Ref histogram_body(PyObject* self, const py::Args&) {
  auto im = py::borrow<Image>(self);
  // The counts are kept in a local because the loop below makes Python integers from them, which
  // has to wait until the lock is held again.
  auto h = py::long_work([&] { return histogram(*im); });
  // The length is fixed at one slot per byte value, so an index is the value itself: entry 76
  // counts the pixels equal to 76, and values that do not occur hold 0.
  py::Ref list = py::Ref::check(PyList_New(256));
  // release() hands the new integer to the list, which takes over the reference.
  for (int i = 0; i < 256; ++i) PyList_SetItem(list.get(), i, py::unsigned_integer(h[i]).release());
  return list;
}

const py::Signature clahe_sig{"clahe($self, tile_w, tile_h, clip_limit)",
                              "Contrast-limited adaptive histogram equalisation.\n\n"
                              "Args:\n"
                              "    tile_w: the tile width in pixels.\n"
                              "    tile_h: the tile height in pixels.\n"
                              "    clip_limit: the histogram clip limit.\n\n"
                              "Returns:\n"
                              "    A new Image; this one is unchanged.\n\n"
                              "Raises:\n"
                              "    ValueError: the image is not Gray.",
                              "Image"};
// Tile sizes are numbers of pixels, not numbers of tiles. They are extracted as 64-bit values,
// wider than the image's own 32-bit dimensions, so a tile may be given larger than the image.
py::Ref clahe_body(PyObject* self, const py::Args& a) {
  auto tw = a.extract<std::uint64_t>("tile_w");
  auto th = a.extract<std::uint64_t>("tile_h");
  double clip = a.extract<double>("clip_limit");
  auto im = py::borrow<Image>(self);
  return image_work([&] { return clahe(*im, tw, th, clip); });
}

// Callers use this for its type check alone and drop the pointer. The image itself is reached
// through a borrow of the object, which guards it while the lock is released; the raw pointer
// would not.
Image* other_arg(const py::Args& a) { return a.extract<Image*>("other"); }

const py::Signature alpha_blend_sig{"alpha_blend($self, other, alpha)",
                                    "Mix with another image.\n\n"
                                    "Args:\n"
                                    "    other: an Image of the same size.\n"
                                    "    alpha: the weight of other, from 0 to 1.\n\n"
                                    "Returns:\n"
                                    "    A new Image; this one is unchanged.\n\n"
                                    "Raises:\n"
                                    "    ValueError: alpha is NaN, or the images differ in size or format.",
                                    "Image"};
// Shows the pattern the three two-image methods follow: check other, convert the numbers, borrow
// both images, then work.
py::Ref alpha_blend_body(PyObject* self, const py::Args& a) {
  PyObject* o = a.get("other");
  // Called for the exception it raises when other is not an Image. It has to come before the
  // borrow of o, which starts from a plain object pointer.
  other_arg(a);
  double alpha = a.extract<double>("alpha");
  auto im = py::borrow<Image>(self);
  // Both borrows are shared, so an image can be mixed with itself: the same object is then
  // borrowed twice for reading. An exclusive borrow on either side would make that call fail.
  auto other = py::borrow<Image>(o);
  return image_work([&] { return alpha_blend(*im, *other, alpha); });
}

const py::Signature blend_sig{"blend($self, other, mode, opacity)",
                              "Blend another image onto this one.\n\n"
                              "Args:\n"
                              "    other: an Image of the same size.\n"
                              "    mode: a BlendMode.\n"
                              "    opacity: the weight of the blended result, from 0 to 1.\n\n"
                              "Returns:\n"
                              "    A new Image; this one is unchanged.\n\n"
                              "Raises:\n"
                              "    ValueError: opacity is NaN, or the images differ in size or format.",
                              "Image"};
// Arguments are converted in the order of the signature, so with several bad ones the first is
// reported.
py::Ref blend_body(PyObject* self, const py::Args& a) {
  PyObject* o = a.get("other");
  other_arg(a);
  // The type passed here is what keeps a PixelFormat member, whose numbers overlap, from being
  // taken as a mode.
  auto mode = static_cast<BlendMode>(enum_arg(a, "mode", blend_mode_type()));
  double opacity = a.extract<double>("opacity");
  auto im = py::borrow<Image>(self);
  auto other = py::borrow<Image>(o);
  return image_work([&] { return blend(*im, *other, mode, opacity); });
}

const py::Signature composite_sig{"composite($self, other, x, y, opacity)",
                                  "Draw another image over this one (Rgba by the \"over\" rule).\n\n"
                                  "Args:\n"
                                  "    other: the Image drawn.\n"
                                  "    x: the column of other's left edge (may be negative).\n"
                                  "    y: the row of other's top edge (may be negative).\n"
                                  "    opacity: the weight of other, from 0 to 1 (times its alpha when Rgba).\n\n"
                                  "Returns:\n"
                                  "    A new Image; this one is unchanged.\n\n"
                                  "Raises:\n"
                                  "    ValueError: opacity is NaN.",
                                  "Image"};
// Unlike the two blends, the images may differ in size; x and y place other on this one.
py::Ref composite_body(PyObject* self, const py::Args& a) {
  PyObject* o = a.get("other");
  other_arg(a);
  // Signed, because other may start left of or above this image. Drawn at x = -10, an image 30
  // pixels wide covers columns 0 to 19 here and its first ten columns fall outside.
  auto x = a.extract<std::int32_t>("x");
  auto y = a.extract<std::int32_t>("y");
  double opacity = a.extract<double>("opacity");
  auto im = py::borrow<Image>(self);
  auto other = py::borrow<Image>(o);
  return image_work([&] { return composite(*im, *other, x, y, opacity); });
}

// One body for dilate, erode and median_blur. The operation is a template argument, so the table
// gets a separate function for each without a run-time choice.
template <Image (*Op)(const Image&, std::uint64_t)>
py::Ref kernel_body(PyObject* self, const py::Args& a) {
  // The name is shared by the three signatures; renaming the parameter in one of them would break
  // that method.
  auto k = a.extract<std::uint64_t>("kernel_size");
  auto im = py::borrow<Image>(self);
  return image_work([&] { return Op(*im, k); });
}
const py::Signature dilate_sig{"dilate($self, kernel_size)",
                               "Grey dilation (the maximum over a square window).\n\n"
                               "Args:\n"
                               "    kernel_size: the window's side in pixels.\n\n"
                               "Returns:\n"
                               "    A new Image; this one is unchanged.\n\n"
                               "Raises:\n"
                               "    ValueError: the image is not Gray.",
                               "Image"};
const py::Signature erode_sig{"erode($self, kernel_size)",
                              "Grey erosion (the minimum over a square window).\n\n"
                              "Args:\n"
                              "    kernel_size: the window's side in pixels.\n\n"
                              "Returns:\n"
                              "    A new Image; this one is unchanged.\n\n"
                              "Raises:\n"
                              "    ValueError: the image is not Gray.",
                              "Image"};
const py::Signature median_blur_sig{"median_blur($self, kernel_size)",
                                    "Median filter over a square window.\n\n"
                                    "Args:\n"
                                    "    kernel_size: the window's side in pixels.\n\n"
                                    "Returns:\n"
                                    "    A new Image; this one is unchanged.\n\n"
                                    "Raises:\n"
                                    "    ValueError: the image is not Gray.",
                                    "Image"};

const py::Signature resize_sig{"resize($self, width, height, interpolation=\"nearest\")",
                               "Resample to a new size.\n\n"
                               "Args:\n"
                               "    width: the new width in pixels.\n"
                               "    height: the new height in pixels.\n"
                               "    interpolation: \"nearest\", \"bilinear\" or \"bicubic\".\n\n"
                               "Returns:\n"
                               "    A new Image; this one is unchanged.\n\n"
                               "Raises:\n"
                               "    ValueError: width or height is 0, the image has no pixels, or an unknown "
                               "interpolation.",
                               "Image"};
py::Ref resize_body(PyObject* self, const py::Args& a) {
  auto w = a.extract<std::uint32_t>("width");
  auto h = a.extract<std::uint32_t>("height");
  // Parsed before the borrow and the work, so an unknown name is reported without any pixel being
  // touched. The "nearest" default is repeated in resize_sig and the two must agree.
  auto mode = parse_interpolation(a.extract_or<std::string>("interpolation", "nearest"));
  auto im = py::borrow<Image>(self);
  return image_work([&] { return resize(*im, w, h, mode); });
}

const py::Signature crop_sig{"crop($self, x, y, w, h)",
                             "Cut out a rectangle.\n\n"
                             "Args:\n"
                             "    x: the left column.\n"
                             "    y: the top row.\n"
                             "    w: the width.\n"
                             "    h: the height.\n\n"
                             "Returns:\n"
                             "    A new Image; this one is unchanged.\n\n"
                             "Raises:\n"
                             "    ValueError: the rectangle reaches outside the image.",
                             "Image"};
// The keyword names are w and h, not width and height as in resize; the strings below must follow
// crop_sig. Coordinates are unsigned, so a rectangle cannot start left of or above the image, and
// whether it ends inside is judged by crop.
py::Ref crop_body(PyObject* self, const py::Args& a) {
  auto x = a.extract<std::uint32_t>("x");
  auto y = a.extract<std::uint32_t>("y");
  auto w = a.extract<std::uint32_t>("w");
  auto h = a.extract<std::uint32_t>("h");
  auto im = py::borrow<Image>(self);
  return image_work([&] { return crop(*im, x, y, w, h); });
}

const py::Signature adjust_brightness_sig{"adjust_brightness($self, delta)",
                                          "Add a value to every channel, clamped to 0..255.\n\n"
                                          "Args:\n"
                                          "    delta: the value added (-32768 to 32767).\n\n"
                                          "Returns:\n"
                                          "    A new Image; this one is unchanged.",
                                          "Image"};
py::Ref adjust_brightness_body(PyObject* self, const py::Args& a) {
  // The 16-bit type is the source of the range -32768 to 32767 named in the signature's text. It
  // is wider than a byte so that a channel can be moved all the way from 0 to 255 or back.
  auto d = a.extract<std::int16_t>("delta");
  auto im = py::borrow<Image>(self);
  return image_work([&] { return adjust_brightness(*im, d); });
}

const py::Signature adjust_contrast_sig{"adjust_contrast($self, factor)",
                                        "Scale the contrast.\n\n"
                                        "Args:\n"
                                        "    factor: the scale (1 keeps the image).\n\n"
                                        "Returns:\n"
                                        "    A new Image; this one is unchanged.",
                                        "Image"};
// The factor reaches the library unchanged, with no limits applied at this level.
py::Ref adjust_contrast_body(PyObject* self, const py::Args& a) {
  double f = a.extract<double>("factor");
  auto im = py::borrow<Image>(self);
  return image_work([&] { return adjust_contrast(*im, f); });
}

const py::Signature threshold_sig{"threshold($self, thresh)",
                                  "Binarise: 255 above the threshold, else 0.\n\n"
                                  "Args:\n"
                                  "    thresh: the threshold, 0 to 255.\n\n"
                                  "Returns:\n"
                                  "    A new Image; this one is unchanged.\n\n"
                                  "Raises:\n"
                                  "    ValueError: the image is not Gray.",
                                  "Image"};
py::Ref threshold_body(PyObject* self, const py::Args& a) {
  // A byte holds exactly the range a Gray pixel can have. As the comparison is described as
  // strictly above, 255 turns the whole result to 0.
  auto t = a.extract<std::uint8_t>("thresh");
  auto im = py::borrow<Image>(self);
  return image_work([&] { return threshold(*im, t); });
}

PyObject* get_width(PyObject* self, void*) {
  // The borrow ends with the expression and is shared, so sizes can be read while another thread
  // runs image work on the same object.
  return py::entry([&] { return py::unsigned_integer(py::borrow<Image>(self)->width); });
}
PyObject* get_height(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<Image>(self)->height); });
}
PyObject* get_format(PyObject* self, void*) {
  return py::entry([&] {
    // The reverse of format_arg: the stored C++ value goes back through its number to a member of
    // the Python enumeration.
    return py::enum_member(pixel_format_type(), static_cast<long long>(py::borrow<Image>(self)->format));
  });
}
// Copies the whole buffer on every read, 6220800 bytes for a 1920 x 1080 Rgb image, so code that
// needs many bytes should keep the result.
PyObject* get_data(PyObject* self, void*) {
  return py::entry([&] {
    auto im = py::borrow<Image>(self);
    // Uses the buffer's real length instead of width * height * bytes per pixel, so an image made
    // by from_raw gives back just the bytes it was given. The copy is made while the borrow is
    // held.
    return py::bytes({reinterpret_cast<const char*>(im->data.data()), im->data.size()});
  });
}

// Prints size and format but no pixels, so it stays short and quick however large the image is.
PyObject* image_repr(PyObject* self) {
  return py::entry([&] {
    auto im = py::borrow<Image>(self);
    return py::str(fill("Image({}x{}, {})", im->width, im->height, format_name(im->format)));
  });
}

// The doc opens with the call and a "--" line because CPython takes a class's text signature from
// that form; the rest becomes the help text. In a row, the signature inside call and the one after
// it must be the same object. METH_STATIC marks the two factories, whose signatures have no $self;
// new_ makes the class callable, which AudioTrack is not.
const py::ClassSpec<Image> image_spec{{
    .name = "Image",
    .doc = "Image(width, height, format)\n--\n\n"
        "An image: width x height pixels of one PixelFormat, stored row by row.\n\n"
        "Args:\n"
        "    width: the width in pixels.\n"
        "    height: the height in pixels.\n"
        "    format: a PixelFormat.\n\n"
        "Raises:\n"
        "    MemoryError: the pixels would not fit in memory.",
    .new_ = image_new,
    .methods =
        {
            {"from_raw", call<from_raw_sig, from_raw_body>, &from_raw_sig, METH_STATIC},
            {"decode", call<decode_sig, decode_body>, &decode_sig, METH_STATIC},
            {"encode", call<encode_sig, encode_body>, &encode_sig},
            {"n_pixels", call<n_pixels_sig, n_pixels_body>, &n_pixels_sig},
            {"get_pixel", call<get_pixel_sig, get_pixel_body>, &get_pixel_sig},
            {"set_pixel", call<set_pixel_sig, set_pixel_body>, &set_pixel_sig},
            {"to_gray", call<to_gray_sig, unary<to_gray>>, &to_gray_sig},
            {"to_rgb", call<to_rgb_sig, unary<to_rgb>>, &to_rgb_sig},
            {"to_hsv", call<to_hsv_sig, unary<to_hsv>>, &to_hsv_sig},
            {"to_lab", call<to_lab_sig, unary<to_lab>>, &to_lab_sig},
            {"sobel", call<sobel_sig, unary<sobel>>, &sobel_sig},
            {"canny", call<canny_sig, canny_body>, &canny_sig},
            {"histogram", call<histogram_sig, histogram_body>, &histogram_sig},
            {"equalize", call<equalize_sig, unary<equalize>>, &equalize_sig},
            {"clahe", call<clahe_sig, clahe_body>, &clahe_sig},
            {"alpha_blend", call<alpha_blend_sig, alpha_blend_body>, &alpha_blend_sig},
            {"blend", call<blend_sig, blend_body>, &blend_sig},
            {"composite", call<composite_sig, composite_body>, &composite_sig},
            {"gaussian_blur", call<gaussian_blur_sig, unary<gaussian_blur>>, &gaussian_blur_sig},
            {"sharpen", call<sharpen_sig, unary<sharpen>>, &sharpen_sig},
            {"dilate", call<dilate_sig, kernel_body<dilate>>, &dilate_sig},
            {"erode", call<erode_sig, kernel_body<erode>>, &erode_sig},
            {"median_blur", call<median_blur_sig, kernel_body<median_blur>>, &median_blur_sig},
            {"resize", call<resize_sig, resize_body>, &resize_sig},
            {"crop", call<crop_sig, crop_body>, &crop_sig},
            {"flip_horizontal", call<flip_horizontal_sig, unary<flip_horizontal>>, &flip_horizontal_sig},
            {"flip_vertical", call<flip_vertical_sig, unary<flip_vertical>>, &flip_vertical_sig},
            {"rotate90", call<rotate90_sig, unary<rotate90>>, &rotate90_sig},
            {"adjust_brightness", call<adjust_brightness_sig, adjust_brightness_body>, &adjust_brightness_sig},
            {"adjust_contrast", call<adjust_contrast_sig, adjust_contrast_body>, &adjust_contrast_sig},
            {"threshold", call<threshold_sig, threshold_body>, &threshold_sig},
        },
    .getset = {{"width", get_width, nullptr, "The width in pixels."}, {"height", get_height, nullptr,
                                                                       "The height in pixels."}, {"format", get_format, nullptr,
                                                                                                  "The PixelFormat."}, {"data", get_data, nullptr,
                                                                                                                        "A copy of the pixel bytes, row by row."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(image_repr)}},
}};

// No class name is given as a last field, since this function belongs to the module and not to
// Image.
const py::Signature gradient_h_sig{"gradient_h(width, height, left, right)",
                                   "Create a horizontal gradient image.\n\n"
                                   "Args:\n"
                                   "    width: the width in pixels.\n"
                                   "    height: the height in pixels.\n"
                                   "    left: the Rgb colour at the left edge, as bytes or a 3-tuple.\n"
                                   "    right: the Rgb colour at the right edge.\n\n"
                                   "Returns:\n"
                                   "    A new Rgb Image."};
// Has the same outer shape as the call template but is written out, because there is no receiver
// to pass on.
PyObject* gradient_h_fn(PyObject*, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  return py::entry([&]() -> py::Ref {
    auto a = gradient_h_sig.parse(av, an, kw);
    auto w = a.extract<std::uint32_t>("width");
    auto h = a.extract<std::uint32_t>("height");
    // Each colour is copied into a three-byte array before the lock is released, so the work below
    // reads no Python object. A colour of another length raises ValueError before any pixels are
    // made.
    auto left = rgb_arg(a, "left");
    auto right = rgb_arg(a, "right");
    return image_work([&] { return gradient_h(w, h, left, right); });
  });
}
// A namespace-scope constant, so it outlives the function object that add_image_functions builds
// from it.
const py::FunctionDef gradient_h_def{"gradient_h", gradient_h_fn, &gradient_h_sig};

}  // namespace

// Outside the unnamed namespace, as assembly.hpp declares it for the module's setup.
PyTypeObject* image_type() { return py::type_object<Image>(); }

// The module is passed twice: once for the function to be made with, once as the place where it is
// added under its public name.
void add_image_functions(PyObject* image) { py::module_add(image, "gradient_h", py::function(image, gradient_h_def)); }

}  // namespace vorka::media::python
