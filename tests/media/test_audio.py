"""AudioTrack: factories, PCM, channels, mix-down and the processing methods."""
import array
import math

import numpy
import pytest

from vorka import _media

AudioTrack, SampleFormat = _media.audio.AudioTrack, _media.audio.SampleFormat
rng = numpy.random.default_rng(3)


def mono(samples, rate=10):
    return AudioTrack.from_samples(samples, rate, 1)


def test_factories_and_properties():
    t = AudioTrack.from_samples([0.5, -0.5, 0.25, -0.25], 2, 2)
    assert (t.duration, t.samples_per_channel(), t.get_channel(1)) == (1.0, 2, [-0.5, -0.25])
    assert AudioTrack.from_samples([0.1], 1, 1).samples == [0.10000000149011612]
    s = AudioTrack.silence(8000, 1, 0.5)
    assert (len(s.samples), s.duration) == (4000, 0.5)
    neg = AudioTrack.silence(8000, 2, -1.0)
    assert (neg.samples, neg.duration) == ([], -1.0)
    assert repr(AudioTrack.silence(100, 2, 1.5)) == "AudioTrack(100Hz, 2ch, 1.50s, 300 samples)"
    empty = AudioTrack.from_samples([], 0, 0)
    assert math.isnan(empty.duration) and empty.samples_per_channel() == 0
    assert math.isinf(AudioTrack.from_samples([1.0], 0, 1).duration)
    # float32 and float64 buffers give the same samples as a list
    ref = [0.1, -2.5, 3.0]
    for data in (numpy.array(ref, dtype=numpy.float32), numpy.array(ref), array.array("d", ref), ref):
        assert AudioTrack.from_samples(data, 1, 1).samples == AudioTrack.from_samples(ref, 1, 1).samples
    assert AudioTrack.from_samples.__doc__.splitlines()[0] == "Create from raw f32 samples."


@pytest.mark.parametrize("call, exc, match", [
    (lambda: AudioTrack.from_samples("abc", 1, 1), TypeError, "argument 'samples'"),
    (lambda: AudioTrack.from_samples(["x"], 1, 1), TypeError, "argument 'samples'"),
    (lambda: AudioTrack.from_samples([1.0], -1, 1), OverflowError, None),
    (lambda: AudioTrack.from_samples([1.0], 1, 70000), OverflowError, None),
    (lambda: AudioTrack.from_pcm(b"\0\0", 1, 1, 0), TypeError, "argument 'format'"),
    (lambda: AudioTrack.from_pcm(b"\0\0\0", 1, 1, SampleFormat.I16), ValueError,
     "^decode error: I16 PCM data must have even byte count$"),
    (lambda: AudioTrack.from_pcm(bytes(6), 1, 1, SampleFormat.F32), ValueError,
     "^decode error: F32 PCM data must have byte count divisible by 4$"),
    (lambda: AudioTrack.silence(8000, 2, 1.0).get_channel(2), ValueError,
     r"^invalid parameter: channel 2 out of range \(0\.\.2\)$"),
    (lambda: mono([1.0] * 10).trim(0.5, 0.2), ValueError, "^invalid trim range$"),
    (lambda: mono([1.0] * 10).trim(-0.1, 0.5), ValueError, "^invalid trim range$"),
    (lambda: AudioTrack.from_samples([1.0, 2.0], 4, 0).resample(8), ValueError, "invalid parameter"),
    (lambda: AudioTrack.from_samples([1.0, 2.0], 0, 1).resample(8), ValueError, "invalid parameter"),
])
def test_errors(call, exc, match):
    with pytest.raises(exc, match=match):
        call()


def test_impossible_silence_is_memory_error():
    with pytest.raises(MemoryError):
        AudioTrack.silence(4294967295, 65535, 1e300)


def test_pcm_decoding_matches_numpy():
    raw = rng.integers(-32768, 32768, size=1001, dtype=numpy.int16).tobytes()
    t = AudioTrack.from_pcm(raw, 8000, 1, SampleFormat.I16)
    ref = (numpy.frombuffer(raw, dtype="<i2").astype(numpy.float32) / numpy.float32(32768)).tolist()
    assert t.samples == ref
    assert AudioTrack.from_pcm(b"\x00\x80", 1, 1, SampleFormat.I16).samples == [-1.0]
    f = rng.standard_normal(10).astype("<f4")
    assert AudioTrack.from_pcm(f.tobytes(), 1, 1, SampleFormat.F32).samples == f.tolist()


def test_to_mono_matches_numpy_order():
    t = AudioTrack.from_samples([1.0, 0.0, 0.5, 0.5, 0.2], 4, 2)
    m = t.to_mono()
    assert (m.samples, m.channels, m.duration) == ([0.5, 0.5], 1, t.duration)
    x = rng.standard_normal(3 * 500).astype(numpy.float32)
    m = AudioTrack.from_samples(x, 100, 3).to_mono()
    frames = x.reshape(-1, 3)
    acc = numpy.zeros(500, dtype=numpy.float32)
    for c in range(3):
        acc = acc + frames[:, c]
    assert m.samples == (acc / numpy.float32(3)).tolist()


def test_resample():
    up = AudioTrack.from_samples([0.0, 1.0], 2, 1).resample(4)
    assert (up.samples, up.sample_rate, up.duration) == ([0.0, 0.5, 1.0, 1.0], 4, 1.0)
    assert AudioTrack.from_samples([0.0, 1.0, 0.0, 1.0], 4, 1).resample(2).samples == [0.0, 0.0]
    same = AudioTrack.from_samples([0.25, 0.5], 4, 1).resample(4)
    assert same.samples == [0.25, 0.5]
    zero = AudioTrack.from_samples([0.25, 0.5], 4, 1).resample(0)
    assert (zero.samples, zero.sample_rate) == ([], 0)
    st = AudioTrack.from_samples([0.0, 1.0, 1.0, 0.0], 2, 2).resample(4)
    assert st.samples == [0.0, 1.0, 0.5, 0.5, 1.0, 0.0, 1.0, 0.0]


def test_processing():
    assert AudioTrack.from_samples([0.75, -0.75, 0.25], 1, 1).adjust_volume(2.0).samples == [1.0, -1.0, 0.5]
    assert math.isnan(AudioTrack.from_samples([float("nan")], 1, 1).adjust_volume(2.0).samples[0])
    ten = mono([1.0] * 10)
    t = ten.trim(0.2, 0.5)
    assert (len(t.samples), t.duration) == (3, pytest.approx(0.3))
    assert ten.trim(2.0, 3.0).samples == []
    assert ten.fade_in(0.4).samples == [0.0, 0.25, 0.5, 0.75] + [1.0] * 6
    assert ten.fade_out(0.4).samples == [1.0] * 7 + [0.75, 0.5, 0.25]
    assert ten.fade_in(0.0).samples == ten.samples and ten.fade_out(-1.0).samples == ten.samples
    assert mono([1.0] * 2).fade_out(0.4).samples == [0.5, 0.25]  # longer than the track
    assert AudioTrack.from_samples([3.0, 4.0], 1, 1).rms_energy() == math.sqrt(12.5)
    assert AudioTrack.from_samples([], 1, 1).rms_energy() == 0.0


def nearest_frames(seconds, rate):
    """seconds x rate (one double product) to the nearest whole frame, a half up; 0 below."""
    x = seconds * rate
    if not x > 0:
        return 0
    whole = int(x)
    return whole + (x - whole >= 0.5)


# Times whose product with the rate lies a hair under or over a whole frame (truncation took the
# first one frame short), exact halves, zero, negative and NaN.
SECONDS = [0.29, 0.5, 0.7, 0.1 + 0.2, 0.005, 0.015, 0.0049, 0.0051, 0.0, -0.2, math.nan, 1 / 3, 2.675, 0.57, 1.1]
RATES = [(100, 1), (100, 2), (44100, 1), (8000, 3), (30, 1)]


@pytest.mark.parametrize("rate, channels", RATES)
@pytest.mark.parametrize("seconds", SECONDS)
def test_seconds_become_the_nearest_frame(rate, channels, seconds):
    """silence, trim (both ends), fade_in, fade_out and clip_video take a time in seconds to
    frames by one rule."""
    want = nearest_frames(seconds, rate)
    if not math.isnan(seconds):
        silent = AudioTrack.silence(rate, channels, seconds)
        assert (len(silent.samples), silent.samples_per_channel()) == (want * channels, want)
    frames = 4 * rate
    track = AudioTrack.from_samples(numpy.ones(frames * channels, numpy.float32), rate, channels)
    if seconds >= 0:
        assert track.trim(seconds, 4.0).samples_per_channel() == frames - want
        assert track.trim(0.0, seconds).samples_per_channel() == want
    ones = numpy.ones(frames, numpy.float32)
    g = numpy.float32(want)
    up, down = ones.copy(), ones.copy()
    if want:
        i = numpy.arange(min(want, frames), dtype=numpy.float32)
        up[: len(i)] = i / g
        tail = numpy.arange(frames - len(i), frames)
        down[tail] = (frames - tail).astype(numpy.float32) / g
    assert track.fade_in(seconds).get_channel(channels - 1) == up.tolist()
    assert track.fade_out(seconds).get_channel(0) == down.tolist()
    video = numpy.arange(8 * rate, dtype=numpy.uint32).astype(numpy.uint8).repeat(3).tobytes()  # 1 x 1 frames
    if seconds >= 0:
        assert len(_media.video.clip_video(video, 1, 1, float(rate), seconds, 8.0)) == 3 * (8 * rate - want)
        if want:
            assert _media.video.clip_video(video, 1, 1, float(rate), 0.0, seconds) == video[: 3 * want]


def test_a_hair_short_of_a_frame_is_the_frame():
    assert len(AudioTrack.from_samples([0.0] * 100, 100, 1).trim(0.29, 0.5).samples) == 21
    assert len(AudioTrack.silence(44100, 1, 0.7).samples) == 30870


@pytest.mark.parametrize("samples, channels, expected", [
    ([0.0, 0.9, 0.2, -0.8, 0.1], 1, [1, 3]),
    ([0.0, 0.9, 0.9, 0.0], 1, [1, 2]),
    ([0.0, 0.9], 1, []),
    ([0.0, 0.0, 1.0, 1.0, 0.0, 0.0, 0.6, 0.6, 0.1, 0.1], 2, [1, 3]),
])
def test_peak_detect(samples, channels, expected):
    assert AudioTrack.from_samples(samples, 10, channels).peak_detect(0.5) == expected
