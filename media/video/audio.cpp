// media/video/audio.cpp: audio tracks: PCM decoding, mix-down, resampling and processing.
#include "media/video/audio.hpp"

#include "core/error.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace vorka::media {

// Builds and transforms audio held as interleaved float samples, one frame being one sample for
// each channel. A track starts from PCM bytes or as silence; the processing functions read it by
// const reference and return a new track or vector, so the input stays unchanged. Samples, rate,
// channels and duration are separate fields, so code that changes one has to keep the others in
// step.
void video_error(VideoErrc kind, std::string_view detail) {
  // Indexed by the numeric value of the kind, so the order must match the enumerators of
  // VideoErrc.
  static constexpr const char* texts[] = {"I/O error: {}",   "unsupported codec: {}", "invalid parameter: {}",
                                          "decode error: {}", "encode error: {}",      "seek error: frame {} out of range",
                                          "no more frames"};
  throw Error(ErrorKind::value, fill(texts[static_cast<int>(kind)], detail));
}

namespace {

// Drops an incomplete last frame: 7 samples in 2 channels make 3 frames. Zero channels give 0, not
// a division by zero.
std::uint64_t frames_of(const AudioTrack& t) { return t.channels ? t.samples.size() / t.channels : 0; }

// A sample buffer of n elements; MemoryError rather than a length error for impossible sizes.
std::vector<float> samples_of(std::uint64_t n) {
  if (n > std::vector<float>().max_size()) throw std::bad_alloc();
  return std::vector<float>(static_cast<std::size_t>(n));
}

// Copies rate, channels and duration unchanged; callers correct what they alter, as to_mono does
// with channels, resample with the rate and trim with the duration.
AudioTrack with_samples(const AudioTrack& t, std::vector<float> s) {
  AudioTrack out;
  out.samples = std::move(s);
  out.sample_rate = t.sample_rate;
  out.channels = t.channels;
  out.duration = t.duration;
  return out;
}

}  // namespace

// count covers all channels: 88200 samples in 2 channels at 44100 give 1.0 second. Multiplying in
// double avoids 32-bit wrap-around.
double stored_duration(std::size_t count, std::uint16_t channels, std::uint32_t rate) {
  return static_cast<double>(count) / (static_cast<double>(channels) * static_cast<double>(rate));
}

std::uint64_t to_count(double v) {
  // Negated so that NaN, which fails the comparison, also lands here; casting it to an integer
  // would be undefined.
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t frames_in(double seconds, double rate) { return to_count(std::round(seconds * rate)); }

AudioTrack silence(std::uint32_t rate, std::uint16_t channels, double duration) {
  AudioTrack t;
  // Whole frames: the nearest count to the duration, each frame one sample per channel.
  std::uint64_t count;
  // A wrapped product would allocate too few samples. frames_in saturates for huge durations, so
  // two channels already overflow here.
  if (__builtin_mul_overflow(frames_in(duration, rate), std::uint64_t{channels}, &count)) throw std::bad_alloc();
  t.samples = samples_of(count);
  t.sample_rate = rate;
  t.channels = channels;
  // Keeps the requested time, not the rounded one: 0.26 s at rate 10 makes 3 frames but reports
  // 0.26.
  t.duration = duration;
  return t;
}

AudioTrack from_pcm(std::string_view bytes, std::uint32_t rate, std::uint16_t channels, SampleFormat format) {
  AudioTrack t;
  t.sample_rate = rate;
  t.channels = channels;
  if (format == SampleFormat::f32) {
    if (bytes.size() % 4) video_error(VideoErrc::decode, "F32 PCM data must have byte count divisible by 4");
    t.samples.resize(bytes.size() / 4);
    if (!bytes.empty()) std::memcpy(t.samples.data(), bytes.data(), bytes.size());  // little-endian host
  } else {
    if (bytes.size() % 2) video_error(VideoErrc::decode, "I16 PCM data must have even byte count");
    t.samples.resize(bytes.size() / 2);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t i = 0; i < t.samples.size(); ++i) {
      // Low byte first; the cast to int16 restores the sign, so bytes 00 80 become -32768 and
      // scale to -1.0.
      auto v = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[2 * i] | (p[2 * i + 1] << 8)));
      t.samples[i] = static_cast<float>(v * (1.0 / 32768));
    }
  }
  t.duration = stored_duration(t.samples.size(), channels, rate);
  return t;
}

std::uint64_t samples_per_channel(const AudioTrack& t) { return frames_of(t); }

std::vector<float> get_channel(const AudioTrack& t, std::uint16_t channel) {
  // Also rejects any channel when the track has none, which keeps the division and the loop step
  // below from being zero.
  if (channel >= t.channels)
    video_error(VideoErrc::invalid_parameter, fill("channel {} out of range (0..{})", channel, t.channels));
  std::vector<float> out;
  out.reserve(t.samples.size() / t.channels + 1);
  for (std::size_t i = channel; i < t.samples.size(); i += t.channels) out.push_back(t.samples[i]);
  return out;
}

std::vector<float> mix_down(const AudioTrack& t) {
  if (t.channels <= 1) return t.samples;
  std::uint64_t frames = frames_of(t);
  std::vector<float> out(frames);
  const float ch = static_cast<float>(t.channels);
  const float* s = t.samples.data();
  for (std::uint64_t f = 0; f < frames; ++f, s += t.channels) {
    float acc = 0.0f;
    for (unsigned c = 0; c < t.channels; ++c) acc += s[c];
    out[f] = acc / ch;
  }
  return out;
}

AudioTrack to_mono(const AudioTrack& t) {
  AudioTrack out = with_samples(t, mix_down(t));
  if (t.channels > 1) out.channels = 1;
  return out;
}

AudioTrack resample(const AudioTrack& t, std::uint32_t target) {
  if (target == t.sample_rate) return t;
  if (t.channels == 0) video_error(VideoErrc::invalid_parameter, "cannot resample a track without channels");
  // Infinite for a source rate of 0: a track with frames is then refused, and an empty one yields
  // NaN, which to_count turns into 0 frames.
  double ratio = static_cast<double>(target) / static_cast<double>(t.sample_rate);
  std::uint64_t frames = frames_of(t);
  if (frames && t.sample_rate == 0) video_error(VideoErrc::invalid_parameter, "cannot resample from a rate of 0");
  std::uint64_t out_frames = to_count(static_cast<double>(frames) * ratio);
  std::uint64_t total;
  if (__builtin_mul_overflow(out_frames, std::uint64_t{t.channels}, &total) || total > std::vector<float>().max_size())
    video_error(VideoErrc::invalid_parameter, "resampled track size cannot be represented");
  AudioTrack out = with_samples(t, samples_of(total));
  out.sample_rate = target;
  const unsigned ch = t.channels;
  const float* x = t.samples.data();
  float* d = out.samples.data();
  for (std::uint64_t m = 0; m < out_frames; ++m) {
    // Linear interpolation: at double the rate, output frame 3 lies at 1.5, halfway between source
    // frames 1 and 2. Past the last source frame its value is held.
    double pos = static_cast<double>(m) / ratio;
    std::uint64_t u = to_count(pos);
    float frac = static_cast<float>(pos - static_cast<double>(u));
    for (unsigned c = 0; c < ch; ++c) {
      float s0 = u < frames ? x[u * ch + c] : 0.0f;
      float s1 = u + 1 < frames ? x[(u + 1) * ch + c] : s0;
      *d++ = (s1 - s0) * frac + s0;
    }
  }
  return out;
}

AudioTrack adjust_volume(const AudioTrack& t, double factor) {
  float f = static_cast<float>(factor);
  std::vector<float> s(t.samples.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    float v = t.samples[i] * f;
    // std::clamp needs ordered values, so NaN (a zero sample times an infinite factor) passes
    // through as it is.
    s[i] = std::isnan(v) ? v : std::clamp(v, -1.0f, 1.0f);
  }
  return with_samples(t, std::move(s));
}

AudioTrack trim(const AudioTrack& t, double start, double end) {
  if (start < 0 || start > end) throw Error(ErrorKind::value, "invalid trim range");
  std::uint64_t frames = frames_of(t);
  std::uint64_t first = frames_in(start, t.sample_rate);
  std::uint64_t last = std::isnan(end * t.sample_rate) ? frames : std::min(frames_in(end, t.sample_rate), frames);
  AudioTrack out = with_samples(t, {});
  // A start at or past the end leaves the track empty; last is capped at the frame count, so both
  // offsets stay inside the samples.
  if (first < last)
    out.samples.assign(t.samples.begin() + static_cast<std::ptrdiff_t>(first * t.channels),
                       t.samples.begin() + static_cast<std::ptrdiff_t>(last * t.channels));
  out.duration = stored_duration(out.samples.size(), t.channels, t.sample_rate);
  return out;
}

AudioTrack fade_in(const AudioTrack& t, double duration) {
  AudioTrack out = t;
  if (t.channels == 0) return out;
  // g is the whole fade, n the part that fits. With g = 4 the gains are 0, 0.25, 0.5, 0.75; a
  // longer fade than the track never reaches full volume.
  std::uint64_t g = frames_in(duration, t.sample_rate), n = std::min(frames_of(t), g);
  for (std::uint64_t i = 0; i < n; ++i) {
    float gain = static_cast<float>(i) / static_cast<float>(g);
    for (unsigned c = 0; c < t.channels; ++c) out.samples[i * t.channels + c] *= gain;
  }
  return out;
}

AudioTrack fade_out(const AudioTrack& t, double duration) {
  AudioTrack out = t;
  std::uint64_t g = frames_in(duration, t.sample_rate);
  if (t.channels == 0 || g == 0) return out;
  // The unsigned frames - g would wrap for a fade longer than the track. With g = 4 the last gains
  // are 1, 0.75, 0.5, 0.25, so the final frame isn't silent.
  std::uint64_t frames = frames_of(t), first = g > frames ? 0 : frames - g;
  for (std::uint64_t i = first; i < frames; ++i) {
    float gain = static_cast<float>(frames - i) / static_cast<float>(g);
    for (unsigned c = 0; c < t.channels; ++c) out.samples[i * t.channels + c] *= gain;
  }
  return out;
}

double rms_energy(const AudioTrack& t) {
  if (t.samples.empty()) return 0.0;
  double sum = 0;
  for (float s : t.samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(t.samples.size()));
}

std::vector<std::uint64_t> peak_detect(const AudioTrack& t, double threshold) {
  std::vector<float> y = mix_down(t);
  std::vector<std::uint64_t> out;
  // Indices are frames of the mix-down, where opposite channels cancel. The first and last frames
  // lack a neighbour and are skipped; a flat top such as 0, 1, 1, 0 reports both 1 and 2.
  for (std::size_t j = 1; j + 1 < y.size(); ++j) {
    float a = std::fabs(y[j]);
    if (threshold <= static_cast<double>(a) && a >= std::fabs(y[j - 1]) && a >= std::fabs(y[j + 1])) out.push_back(j);
  }
  return out;
}

}  // namespace vorka::media
