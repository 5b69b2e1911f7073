// media/video/audio.hpp: the audio track (interleaved 32-bit float samples) and its processing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::media {

// The error kinds of the audio and video code, each with its message.
enum class VideoErrc : std::uint8_t { io, unsupported_codec, invalid_parameter, decode, encode, seek, no_more_frames };
[[noreturn]] void video_error(VideoErrc kind, std::string_view detail = {});

enum class SampleFormat : std::uint8_t { i16 = 0, f32 = 1 };

struct AudioTrack {
  std::vector<float> samples;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  double duration = 0;
};

double stored_duration(std::size_t count, std::uint16_t channels, std::uint32_t rate);
// v truncated to an unsigned count (negative or NaN: 0; 2^64 or more: the maximum).
std::uint64_t to_count(double v);
// The frames in `seconds` at `rate` frames a second: seconds × rate rounded to the nearest frame
// (a half up), as to_count takes it from there. Every time given in seconds (trim, the fades,
// silence, clip_video) becomes frames through this one rule.
std::uint64_t frames_in(double seconds, double rate);

AudioTrack silence(std::uint32_t rate, std::uint16_t channels, double duration);
AudioTrack from_pcm(std::string_view bytes, std::uint32_t rate, std::uint16_t channels, SampleFormat format);
std::uint64_t samples_per_channel(const AudioTrack& t);
std::vector<float> get_channel(const AudioTrack& t, std::uint16_t channel);
std::vector<float> mix_down(const AudioTrack& t);
AudioTrack to_mono(const AudioTrack& t);
AudioTrack resample(const AudioTrack& t, std::uint32_t target);
AudioTrack adjust_volume(const AudioTrack& t, double factor);
AudioTrack trim(const AudioTrack& t, double start, double end);
AudioTrack fade_in(const AudioTrack& t, double duration);
AudioTrack fade_out(const AudioTrack& t, double duration);
double rms_energy(const AudioTrack& t);
std::vector<std::uint64_t> peak_detect(const AudioTrack& t, double threshold);

}  // namespace vorka::media
