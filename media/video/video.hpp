// media/video/video.hpp: raw RGB24 video: frames, the reader, the writer and whole-buffer operations.
#pragma once

#include "media/video/audio.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::media {

struct VideoMeta {
  std::string codec = "raw";
  std::uint64_t width = 0, height = 0;
  double fps = 0;
  std::uint64_t frame_count = 0;
  double duration = 0;
};

struct Frame {
  std::string data;
  std::uint64_t width = 0, height = 0;
  double timestamp = 0;
  std::uint64_t index = 0;
};

struct VideoReader {
  std::string data;
  VideoMeta meta;
  std::uint64_t position = 0;
};

struct VideoWriter {
  std::vector<Frame> frames;
  std::uint64_t width = 1, height = 1;
  double fps = 1.0;
};

// width × height × 3, or UINT64_MAX when it overflows: larger than any buffer.
std::uint64_t frame_size(std::uint64_t width, std::uint64_t height) noexcept;

Frame black_frame(std::uint64_t width, std::uint64_t height);
// The pixel's three bytes; "pixel out of bounds" outside the frame or past its data.
void frame_pixel(const Frame& f, std::uint64_t x, std::uint64_t y, std::uint8_t out[3]);

VideoReader reader_from_raw(std::string data, std::uint64_t width, std::uint64_t height, double fps);
Frame reader_next(VideoReader& r);

VideoWriter writer_new(std::uint64_t width, std::uint64_t height, double fps);
void writer_write(VideoWriter& w, const Frame& f);
VideoMeta writer_meta(const VideoWriter& w);
std::string writer_finalize(VideoWriter& w);

std::string clip_video(std::string_view data, std::uint64_t width, std::uint64_t height, double fps, double start,
                       double end);
std::string to_grayscale(std::string_view data, std::uint64_t width, std::uint64_t height);
std::string frame_diff(std::string_view data, std::uint64_t width, std::uint64_t height);

}  // namespace vorka::media
