// media/python/audio.cpp: the AudioTrack class and SampleFormat of _media.audio.
#include "core/py/cls.hpp"
#include "core/py/lazy.hpp"
#include "core/py/module.hpp"
#include "media/python/assembly.hpp"
#include "media/python/convert.hpp"
#include "media/video/audio.hpp"

#include <cstdio>

namespace vorka::media::python {

// Binds AudioTrack to Python. A method is made of three parts: a Signature that parses the
// arguments, a body that extracts them by name and calls a function of the audio library, and a
// row in track_spec that joins the two through the call template. Bodies that produce audio build
// a fresh track and hand it to wrap, so the receiver keeps its samples. Property getters and the
// repr take no arguments and enter py::entry themselves. Samples cross into Python as lists of
// floats, copied by float_list.
PyTypeObject* sample_format_type() {
  // Constant initialisation leaves no run-time constructor to wait for, so the holder is ready
  // whichever caller asks for the type first.
  static constinit py::Lazy<PyTypeObject*> t;
  // from_pcm_body casts a member's number straight to the C++ SampleFormat, so 0 and 1 here must
  // stay equal to the enumerators of the same meaning.
  return t.get([] { return py::new_enum_type("SampleFormat", "How PCM bytes hold a sample: I16 or F32.", {{"I16", 0}, {"F32", 1}}); });
}

namespace {

using Body = py::Ref (*)(PyObject* self, const py::Args& a);

// Turns a signature and a body into one plain function pointer, the form a method table can hold.
// Both are template arguments because a lambda capturing them would not convert to such a pointer;
// S binds by reference, so a signature has to be an object with static storage.
template <const py::Signature& S, Body B>
PyObject* call(PyObject* self, PyObject* const* av, Py_ssize_t an, PyObject* kw) {
  // Parsing happens inside the lambda, so an exception from parse reaches entry the same way as
  // one from the body. The parsed Args is a temporary that lives until B returns; a body must not
  // keep a reference to it.
  return py::entry([&]() -> py::Ref { return B(self, S.parse(av, an, kw)); });
}

// Taken by value and moved on, so a finished local or a call's result passes through without a
// copy of its samples here.
py::Ref wrap(AudioTrack t) { return py::new_object<AudioTrack>(std::move(t)); }

// Copies samples into a new list; an empty vector gives an empty list. Python floats are doubles,
// so a sample of 0.1f reads back as 0.10000000149011612.
py::Ref float_list(const std::vector<float>& v) {
  // PyList_New gives null when it fails, so its result goes through check before the loop touches
  // the list.
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  // PyList_SetItem takes over the reference it is given, hence release(): keeping ownership here
  // too would drop the item twice. If making a float throws midway, the Ref frees the half-filled
  // list, whose unset slots are null.
  for (std::size_t i = 0; i < v.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::floating(v[i]).release());
  return list;
}

// The parameter names in this text are what parse works from, so they must match the strings the
// body passes to samples_arg and extract. Static functions leave out the $self that instance
// methods start with.
const py::Signature from_samples_sig{"from_samples(samples, sample_rate, channels)",
                                     "Create from raw f32 samples.\n\n"
                                     "Args:\n"
                                     "    samples: the samples, interleaved by channel (a sequence of floats or a "
                                     "float32 buffer).\n"
                                     "    sample_rate: samples per second per channel.\n"
                                     "    channels: the number of channels.\n\n"
                                     "Returns:\n"
                                     "    A new AudioTrack.",
                                     "AudioTrack"};
// Fills the record field by field instead of calling a library factory, so this body is
// responsible for keeping duration in step with the samples.
py::Ref from_samples_body(PyObject*, const py::Args& a) {
  AudioTrack t;
  t.samples = samples_arg(a, "samples");
  t.sample_rate = a.extract<std::uint32_t>("sample_rate");
  t.channels = a.extract<std::uint16_t>("channels");
  // duration is a stored field that get_duration and track_repr read as it is. It is computed last
  // because it depends on the sample count, channels and rate set above.
  t.duration = stored_duration(t.samples.size(), t.channels, t.sample_rate);
  return wrap(std::move(t));
}

const py::Signature silence_sig{"silence(sample_rate, channels, duration)",
                                "Create a silent audio track.\n\n"
                                "Args:\n"
                                "    sample_rate: samples per second per channel.\n"
                                "    channels: the number of channels.\n"
                                "    duration: the length in seconds.\n\n"
                                "Returns:\n"
                                "    A new AudioTrack of zeros.",
                                "AudioTrack"};
// The bodies end in _body so that a call such as silence(...) still finds the library function; a
// function of the same name in this unnamed namespace would hide it.
py::Ref silence_body(PyObject*, const py::Args& a) {
  auto rate = a.extract<std::uint32_t>("sample_rate");
  auto ch = a.extract<std::uint16_t>("channels");
  double d = a.extract<double>("duration");
  return wrap(silence(rate, ch, d));
}

const py::Signature from_pcm_sig{"from_pcm(data, sample_rate, channels, format)",
                                 "Create from raw PCM bytes.\n\n"
                                 "Args:\n"
                                 "    data: the interleaved samples as bytes (little-endian).\n"
                                 "    sample_rate: samples per second per channel.\n"
                                 "    channels: the number of channels.\n"
                                 "    format: a SampleFormat (I16 or F32).\n\n"
                                 "Returns:\n"
                                 "    A new AudioTrack.",
                                 "AudioTrack"};
// The PCM bytes are first copied into a string of their own, so the conversion no longer depends
// on the caller's buffer.
py::Ref from_pcm_body(PyObject*, const py::Args& a) {
  std::string data = byte_string_arg(a, "data");
  auto rate = a.extract<std::uint32_t>("sample_rate");
  auto ch = a.extract<std::uint16_t>("channels");
  // enum_arg accepts a member of this type and refuses a plain int, so the cast receives one of
  // the numbers listed in sample_format_type.
  auto f = static_cast<SampleFormat>(enum_arg(a, "format", sample_format_type()));
  return wrap(from_pcm(data, rate, ch, f));
}

const py::Signature samples_per_channel_sig{"samples_per_channel($self)",
                                            "The number of samples in each channel.\n\n"
                                            "Returns:\n"
                                            "    An int.",
                                            "AudioTrack"};
py::Ref samples_per_channel_body(PyObject* self, const py::Args&) {
  // The borrow is a temporary that lasts to the end of the full expression, so the track it refers
  // to stays borrowed while the library function reads it.
  return py::unsigned_integer(samples_per_channel(*py::borrow<AudioTrack>(self)));
}

const py::Signature get_channel_sig{"get_channel($self, channel)",
                                    "Get a single channel's samples.\n\n"
                                    "Args:\n"
                                    "    channel: the channel, from 0.\n\n"
                                    "Returns:\n"
                                    "    A new list of floats.",
                                    "AudioTrack"};
// The index is zero-based and is passed on without being compared with the track's channels here;
// get_channel decides what an index past the last one means.
py::Ref get_channel_body(PyObject* self, const py::Args& a) {
  auto c = a.extract<std::uint16_t>("channel");
  return float_list(get_channel(*py::borrow<AudioTrack>(self), c));
}

const py::Signature to_mono_sig{"to_mono($self)", "Convert to mono by averaging channels.", "AudioTrack"};
// The new track is complete before wrap makes a Python object of it.
py::Ref to_mono_body(PyObject* self, const py::Args&) { return wrap(to_mono(*py::borrow<AudioTrack>(self))); }

const py::Signature resample_sig{"resample($self, target_rate)",
                                 "Resample to a different sample rate.\n\n"
                                 "Args:\n"
                                 "    target_rate: the new samples per second.\n\n"
                                 "Returns:\n"
                                 "    A new AudioTrack.",
                                 "AudioTrack"};
// The result is a separate track with its own rate and duration, so code holding the old one sees
// no change.
py::Ref resample_body(PyObject* self, const py::Args& a) {
  auto r = a.extract<std::uint32_t>("target_rate");
  return wrap(resample(*py::borrow<AudioTrack>(self), r));
}

const py::Signature adjust_volume_sig{"adjust_volume($self, factor)",
                                      "Adjust volume by a factor (1.0 = no change).\n\n"
                                      "Args:\n"
                                      "    factor: the multiplier.\n\n"
                                      "Returns:\n"
                                      "    A new AudioTrack.",
                                      "AudioTrack"};
py::Ref adjust_volume_body(PyObject* self, const py::Args& a) {
  double f = a.extract<double>("factor");
  return wrap(adjust_volume(*py::borrow<AudioTrack>(self), f));
}

const py::Signature trim_sig{"trim($self, start, end)",
                             "Trim audio to a time range [start, end] in seconds.\n\n"
                             "Args:\n"
                             "    start: the first second kept.\n"
                             "    end: the second where the kept part ends.\n\n"
                             "Returns:\n"
                             "    A new AudioTrack.\n\n"
                             "Raises:\n"
                             "    ValueError: start is negative or after end (\"invalid trim range\").",
                             "AudioTrack"};
// Both bounds are seconds, not sample indices; turning them into positions and judging the range
// is left to trim.
py::Ref trim_body(PyObject* self, const py::Args& a) {
  // Declarators are evaluated left to right, so when both arguments are bad, start is the one
  // reported.
  double s = a.extract<double>("start"), e = a.extract<double>("end");
  return wrap(trim(*py::borrow<AudioTrack>(self), s, e));
}

const py::Signature fade_in_sig{"fade_in($self, duration)",
                                "Apply fade in over the given duration in seconds.\n\n"
                                "Args:\n"
                                "    duration: the fade's length in seconds.\n\n"
                                "Returns:\n"
                                "    A new AudioTrack.",
                                "AudioTrack"};
py::Ref fade_in_body(PyObject* self, const py::Args& a) {
  double d = a.extract<double>("duration");
  return wrap(fade_in(*py::borrow<AudioTrack>(self), d));
}

const py::Signature fade_out_sig{"fade_out($self, duration)",
                                 "Apply fade out over the given duration in seconds.\n\n"
                                 "Args:\n"
                                 "    duration: the fade's length in seconds.\n\n"
                                 "Returns:\n"
                                 "    A new AudioTrack.",
                                 "AudioTrack"};
py::Ref fade_out_body(PyObject* self, const py::Args& a) {
  double d = a.extract<double>("duration");
  return wrap(fade_out(*py::borrow<AudioTrack>(self), d));
}

const py::Signature rms_energy_sig{"rms_energy($self)", "Compute RMS energy.", "AudioTrack"};
py::Ref rms_energy_body(PyObject* self, const py::Args&) {
  return py::floating(rms_energy(*py::borrow<AudioTrack>(self)));
}

const py::Signature peak_detect_sig{"peak_detect($self, threshold)",
                                    "Detect peaks above a threshold (0.0-1.0). Returns sample indices.",
                                    "AudioTrack"};
// Returns integers that index samples, so float_list cannot be used and the list is built here by
// the same steps.
py::Ref peak_detect_body(PyObject* self, const py::Args& a) {
  double t = a.extract<double>("threshold");
  // The borrow ends with this statement; the list is then built from the function's own vector,
  // not from the track.
  auto peaks = peak_detect(*py::borrow<AudioTrack>(self), t);
  py::Ref list = py::Ref::check(PyList_New(static_cast<Py_ssize_t>(peaks.size())));
  for (std::size_t i = 0; i < peaks.size(); ++i)
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), py::unsigned_integer(peaks[i]).release());
  return list;
}

// The unused second parameter is the getter closure, which track_spec sets to nullptr.
PyObject* get_sample_rate(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<AudioTrack>(self)->sample_rate); });
}
PyObject* get_channels(PyObject* self, void*) {
  return py::entry([&] { return py::unsigned_integer(py::borrow<AudioTrack>(self)->channels); });
}
PyObject* get_duration(PyObject* self, void*) {
  return py::entry([&] { return py::floating(py::borrow<AudioTrack>(self)->duration); });
}
// Builds a whole new list on every read. Ten seconds of stereo at 48000 Hz are 960000 samples,
// about 31 MB as Python floats, so a loop that indexes track.samples repeats that work each time
// round.
PyObject* get_samples(PyObject* self, void*) {
  return py::entry([&] { return float_list(py::borrow<AudioTrack>(self)->samples); });
}

PyObject* track_repr(PyObject* self) {
  return py::entry([&] {
    auto t = py::borrow<AudioTrack>(self);
    char d[64];
    // fill gets the duration as ready text because it needs two decimals: 1.5 becomes "1.50".
    // snprintf bounds the write to the array, so a very large duration is cut short instead of
    // running past it.
    std::snprintf(d, sizeof d, "%.2f", t->duration);
    // The pieces replace the braces in order: 132300 samples at 44100 Hz in 2 channels print as
    // AudioTrack(44100Hz, 2ch, 1.50s, 132300 samples).
    return py::str(fill("AudioTrack({}Hz, {}ch, {}s, {} samples)", t->sample_rate, t->channels, d, t->samples.size()));
  });
}

// A row names its signature twice, once for parsing inside call and once for the table, and the
// two must be the same object or the help text would describe other arguments than those accepted.
// No new_ is given, so tracks come from the three static rows and from methods that return one.
const py::ClassSpec<AudioTrack> track_spec{{
    .name = "AudioTrack",
    .doc = "Audio samples in memory, as float32 interleaved by channel. Made by from_samples, silence or from_pcm;\n"
        "calling the class raises TypeError.",
    .methods =
        {
            {"from_samples", call<from_samples_sig, from_samples_body>, &from_samples_sig, METH_STATIC},
            {"silence", call<silence_sig, silence_body>, &silence_sig, METH_STATIC},
            {"from_pcm", call<from_pcm_sig, from_pcm_body>, &from_pcm_sig, METH_STATIC},
            {"samples_per_channel", call<samples_per_channel_sig, samples_per_channel_body>, &samples_per_channel_sig},
            {"get_channel", call<get_channel_sig, get_channel_body>, &get_channel_sig},
            {"to_mono", call<to_mono_sig, to_mono_body>, &to_mono_sig},
            {"resample", call<resample_sig, resample_body>, &resample_sig},
            {"adjust_volume", call<adjust_volume_sig, adjust_volume_body>, &adjust_volume_sig},
            {"trim", call<trim_sig, trim_body>, &trim_sig},
            {"fade_in", call<fade_in_sig, fade_in_body>, &fade_in_sig},
            {"fade_out", call<fade_out_sig, fade_out_body>, &fade_out_sig},
            {"rms_energy", call<rms_energy_sig, rms_energy_body>, &rms_energy_sig},
            {"peak_detect", call<peak_detect_sig, peak_detect_body>, &peak_detect_sig},
        },
    .getset = {{"sample_rate", get_sample_rate, nullptr, "Samples per second per channel."},
               {"channels", get_channels, nullptr, "The number of channels."},
               {"duration", get_duration, nullptr, "The length in seconds."},
               {"samples", get_samples, nullptr,
                "A new list of all samples, interleaved (about 32 bytes a sample: read it once)."}},
    .slots = {{Py_tp_repr, reinterpret_cast<void*>(track_repr)}},
}};

}  // namespace

// Stands outside the unnamed namespace because assembly.hpp declares it for the code that builds
// the module.
PyTypeObject* audio_track_type() { return py::type_object<AudioTrack>(); }

}  // namespace vorka::media::python
