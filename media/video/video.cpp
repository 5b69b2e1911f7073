// media/video/video.cpp: raw RGB24 frames, the reader and writer, and the buffer operations.
#include "media/video/video.hpp"

#include "core/error.hpp"
#include "media/image/ops.hpp"

#include <cstring>
#include <new>

namespace vorka::media {

namespace {

// Handles uncompressed video as plain byte strings, three bytes a pixel, with frames stored back
// to back. A reader cuts such a string into frames and advances its own position; a writer
// collects frames of one fixed size and joins them when finalized. The remaining operations work
// on a whole buffer at once, using the frame size to turn frame numbers into byte offsets.
void check_size(std::uint64_t width, std::uint64_t height, double fps) {
  if (width == 0 || height == 0) video_error(VideoErrc::invalid_parameter, "width and height must be > 0");
  // Durations and timestamps are frame counts divided by fps.
  if (fps <= 0) video_error(VideoErrc::invalid_parameter, "fps must be > 0");
}

// The frame size for the whole-buffer operations: a zero size would divide by zero.
std::uint64_t op_frame_size(std::uint64_t width, std::uint64_t height) {
  if (width == 0 || height == 0) video_error(VideoErrc::invalid_parameter, "width and height must be > 0");
  return frame_size(width, height);
}

std::string bytes_of(std::uint64_t n) {
  if (n > std::string().max_size()) throw std::bad_alloc();
  return std::string(static_cast<std::size_t>(n), '\0');
}

}  // namespace

std::uint64_t frame_size(std::uint64_t width, std::uint64_t height) noexcept {
  std::uint64_t wh, n;
  // Both products are checked, since width × height can fit while the factor 3 still overflows.
  if (__builtin_mul_overflow(width, height, &wh) || __builtin_mul_overflow(wh, std::uint64_t{3}, &n)) return UINT64_MAX;
  return n;
}

Frame black_frame(std::uint64_t width, std::uint64_t height) {
  std::uint64_t n = frame_size(width, height);
  if (n == UINT64_MAX) throw std::bad_alloc();
  Frame f;
  f.data = bytes_of(n);
  f.width = width;
  f.height = height;
  return f;
}

void frame_pixel(const Frame& f, std::uint64_t x, std::uint64_t y, std::uint8_t out[3]) {
  // Reuses frame_size for the byte offset of row y, y × width × 3. With width 4, pixel (1, 2)
  // starts at 24 + 3 = 27.
  std::uint64_t row = frame_size(y, f.width), col, at;
  // The order matters: at is tested against the size before the unsigned subtraction, which would
  // otherwise wrap and accept an offset past the data.
  if (x >= f.width || y >= f.height || row == UINT64_MAX || __builtin_mul_overflow(x, std::uint64_t{3}, &col) ||
      __builtin_add_overflow(row, col, &at) || at > f.data.size() || f.data.size() - at < 3)
    throw Error(ErrorKind::value, "pixel out of bounds");
  std::memcpy(out, f.data.data() + at, 3);
}

VideoReader reader_from_raw(std::string data, std::uint64_t width, std::uint64_t height, double fps) {
  check_size(width, height, fps);
  VideoReader r;
  std::uint64_t fs = frame_size(width, height);
  r.meta.width = width;
  r.meta.height = height;
  r.meta.fps = fps;
  // Trailing bytes short of a frame aren't counted: 15 bytes at 2x1 (6 a frame) give 2 frames.
  // check_size has already ruled out a zero divisor.
  r.meta.frame_count = data.size() / fs;
  r.meta.duration = static_cast<double>(r.meta.frame_count) / fps;
  r.data = std::move(data);
  return r;
}

Frame reader_next(VideoReader& r) {
  std::uint64_t fs = frame_size(r.meta.width, r.meta.height);
  if (r.position >= r.meta.frame_count || fs == UINT64_MAX || r.position > (r.data.size() / fs) - 1)
    video_error(VideoErrc::no_more_frames);
  Frame f;
  f.data.assign(r.data, static_cast<std::size_t>(r.position * fs), static_cast<std::size_t>(fs));
  f.width = r.meta.width;
  f.height = r.meta.height;
  f.index = r.position;
  f.timestamp = static_cast<double>(r.position) / r.meta.fps;
  // Advances last, so index and timestamp count from 0 and a failed copy leaves the reader on the
  // same frame.
  ++r.position;
  return f;
}

VideoWriter writer_new(std::uint64_t width, std::uint64_t height, double fps) {
  check_size(width, height, fps);
  VideoWriter w;
  w.width = width;
  w.height = height;
  w.fps = fps;
  return w;
}

void writer_write(VideoWriter& w, const Frame& f) {
  if (f.width != w.width || f.height != w.height)
    video_error(VideoErrc::invalid_parameter,
                fill("frame size {}x{} doesn't match writer {}x{}", f.width, f.height, w.width, w.height));
  std::uint64_t fs = frame_size(w.width, w.height);
  if (f.data.size() != fs) {
    // An overflowing size is larger than any buffer; name the exact product as far as it goes.
    std::string expected = fs == UINT64_MAX ? "more than 18446744073709551615" : fill("{}", fs);
    video_error(VideoErrc::invalid_parameter,
                fill("frame data length {} doesn't match expected {}", f.data.size(), expected));
  }
  w.frames.push_back(f);
}

VideoMeta writer_meta(const VideoWriter& w) {
  VideoMeta m;
  m.width = w.width;
  m.height = w.height;
  m.fps = w.fps;
  m.frame_count = w.frames.size();
  m.duration = static_cast<double>(m.frame_count) / w.fps;
  return m;
}

std::string writer_finalize(VideoWriter& w) {
  std::vector<Frame> frames = std::move(w.frames);
  // Resets the writer to the defaults, 1x1 at 1 fps with no frames, not to its former size. The
  // frames must be moved out first, or they would be lost here.
  w = VideoWriter{};
  std::uint64_t total = 0;
  for (const Frame& f : frames) total += f.data.size();
  std::string out;
  out.reserve(total);
  for (const Frame& f : frames) out += f.data;
  return out;
}

std::string clip_video(std::string_view data, std::uint64_t width, std::uint64_t height, double fps, double start,
                       double end) {
  std::uint64_t fs = op_frame_size(width, height);
  std::uint64_t total = data.size() / fs;
  // Half-open range of frames: at 10 fps, 0.25 to 1.0 rounds to 3 and 10 and keeps frames 3 to 9.
  // An end past the data is capped at the last whole frame.
  std::uint64_t first = frames_in(start, fps), last = std::min(frames_in(end, fps), total);
  // Also reached when both times round to the same frame or the start lies beyond the data.
  if (!(first < last)) video_error(VideoErrc::invalid_parameter, "start must be before end");
  return std::string(data.substr(first * fs, (last - first) * fs));
}

std::string to_grayscale(std::string_view data, std::uint64_t width, std::uint64_t height) {
  std::uint64_t fs = op_frame_size(width, height);
  if (data.size() % fs) video_error(VideoErrc::invalid_parameter, "data length not aligned to frame size");
  // One output byte per pixel, so out.size() below is the pixel count.
  std::string out = bytes_of(data.size() / 3);
  // Image.to_gray's bytes: one grey rule for images and video.
  gray_of_rgb_pixels(reinterpret_cast<const std::uint8_t*>(data.data()), reinterpret_cast<std::uint8_t*>(out.data()),
                     out.size());
  return out;
}

std::string frame_diff(std::string_view data, std::uint64_t width, std::uint64_t height) {
  std::uint64_t fs = op_frame_size(width, height);
  if (data.size() % fs) video_error(VideoErrc::invalid_parameter, "data length not aligned to frame size");
  std::uint64_t n = data.size() / fs;
  // Also keeps the unsigned n - 1 below from wrapping for empty data.
  if (n < 2) video_error(VideoErrc::invalid_parameter, "need at least 2 frames for frame diff");
  std::string out = bytes_of((n - 1) * (fs / 3));
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // q stays exactly one frame ahead of p, so with n - 1 frames of output it stops at the end of
  // the data.
  const auto* q = p + fs;
  for (std::size_t i = 0, m = out.size(); i < m; ++i, p += 3, q += 3) {
    // Mean change of the three channels, rounded down: differences 3, 2 and 0 give 5 / 3 = 1. The
    // largest, 765 / 3 = 255, still fits a byte.
    int d = std::abs(q[0] - p[0]) + std::abs(q[1] - p[1]) + std::abs(q[2] - p[2]);
    out[i] = static_cast<char>(d / 3);
  }
  return out;
}

}  // namespace vorka::media
