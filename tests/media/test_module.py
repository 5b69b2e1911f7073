"""The _media assembly: four nested submodules, attributes only, with their names in order."""
import sys

import pytest

from vorka import _media


def test_submodules_in_order():
    assert _media.__all__ == ["image", "video", "audio", "pdf"]
    assert _media.image.__all__ == ["Image", "PixelFormat", "BlendMode", "gradient_h"]
    assert _media.video.__all__ == [
        "Frame", "VideoMeta", "VideoReader", "VideoWriter", "frame_diff", "to_grayscale", "clip_video"]
    assert _media.audio.__all__ == ["AudioTrack", "SampleFormat"]


def test_submodules_are_attributes_only():
    from vorka._media import video
    assert video.__name__ == "video"
    assert video.VideoReader.__name__ == "VideoReader"
    assert not hasattr(_media, "Image")
    assert "vorka._media.video" not in sys.modules
    with pytest.raises(ModuleNotFoundError):
        __import__("vorka._media.video")
    for name in ("image", "video", "audio", "pdf"):
        assert getattr(_media, name).__doc__ is None


@pytest.mark.parametrize("cls", [
    ("image", "PixelFormat"), ("image", "BlendMode"), ("audio", "AudioTrack"), ("audio", "SampleFormat"),
    ("video", "VideoMeta"), ("video", "VideoReader")])
def test_classes_without_constructor(cls):
    module, name = cls
    with pytest.raises(TypeError, match=f"^No constructor defined for {name}$"):
        getattr(getattr(_media, module), name)()
