// media/image/webp.cpp: WebP through libwebp (the first frame of an animation through its
// demuxing decoder) and lossless encoding.
#include "media/image/codec_parts.hpp"

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>

#include <cstring>
#include <memory>

namespace vorka::media::codec {

namespace {

const char* status_text(VP8StatusCode s) {
  switch (s) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported feature";
    case VP8_STATUS_SUSPENDED: return "suspended";
    case VP8_STATUS_USER_ABORT: return "user abort";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "not enough data";
    default: return "unknown error";
  }
}

struct AnimFree {
  void operator()(WebPAnimDecoder* d) const { WebPAnimDecoderDelete(d); }
};

// libwebp sets the lossless header's alpha_is_used bit only when some pixel is not opaque, and
// readers (ours, through WebPGetFeatures) take that bit for the image's format: an Rgba image
// whose pixels are all opaque would read back as Rgb. The bit is a hint only; the alpha values
// are coded either way (all 255 here), so it is set to say that the image has alpha. The file
// is "RIFF" size "WEBP" "VP8L" size, the signature 0x2F, then a little-endian word of 14 bits
// width - 1, 14 bits height - 1 and the hint: bit 4 of byte 24.
void mark_alpha_used(std::string& file) {
  constexpr std::size_t hint_byte = 24;
  if (file.size() <= hint_byte || file.compare(12, 4, "VP8L") != 0 || static_cast<unsigned char>(file[20]) != 0x2F)
    codec_error("WebP encoding failed (no lossless header)");
  file[hint_byte] = static_cast<char>(static_cast<unsigned char>(file[hint_byte]) | 0x10);
}

}  // namespace

Image decode_webp(std::string_view file) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(file.data());
  WebPBitstreamFeatures f;
  VP8StatusCode st = WebPGetFeatures(data, file.size(), &f);
  if (st != VP8_STATUS_OK) codec_error(fill("Format error decoding WebP: {}", status_text(st)));
  Image im;
  if (f.has_animation) {
    // The canvas size comes from the container header; check it before the decoder allocates.
    // Four bytes a pixel each: the decoder's two canvases, a lossless frame's own pixels (at most
    // the canvas) and our copy.
    check_pixels(static_cast<std::uint32_t>(f.width), static_cast<std::uint32_t>(f.height), 4 * 4);
    WebPAnimDecoderOptions opt;
    if (!WebPAnimDecoderOptionsInit(&opt)) codec_error("Format error decoding WebP: decoder version mismatch");
    opt.color_mode = MODE_RGBA;
    opt.use_threads = 0;
    WebPData wd{data, file.size()};
    std::unique_ptr<WebPAnimDecoder, AnimFree> dec(WebPAnimDecoderNew(&wd, &opt));
    if (!dec) codec_error("Format error decoding WebP: invalid animation");
    WebPAnimInfo info;
    if (!WebPAnimDecoderGetInfo(dec.get(), &info)) codec_error("Format error decoding WebP: invalid animation");
    std::size_t size = check_pixels(info.canvas_width, info.canvas_height, 4);
    std::uint8_t* buf = nullptr;
    int ts = 0;
    if (!WebPAnimDecoderGetNext(dec.get(), &buf, &ts)) codec_error("Format error decoding WebP: bitstream error");
    im.data.resize(size);
    if (size) std::memcpy(im.data.data(), buf, size);
    im.width = info.canvas_width;
    im.height = info.canvas_height;
    im.format = PixelFormat::rgba;
    return im;
  }
  im.format = f.has_alpha ? PixelFormat::rgba : PixelFormat::rgb;
  std::uint32_t w = static_cast<std::uint32_t>(f.width), h = static_cast<std::uint32_t>(f.height);
  std::size_t size = check_pixels(w, h, bytes_per_pixel(im.format));
  // libwebp decodes a lossless image whole into its own ARGB pixels (fewer when pixels are
  // packed by a palette: this is the bound) and the alpha of a lossy one into a whole plane.
  check_work(size, saturating_size(w, h, f.format == 2 ? 4 : f.has_alpha ? 1 : 0));
  im.data.resize(size);
  int stride = static_cast<int>(w * bytes_per_pixel(im.format));
  std::uint8_t* ok = f.has_alpha ? WebPDecodeRGBAInto(data, file.size(), im.data.data(), size, stride)
                                 : WebPDecodeRGBInto(data, file.size(), im.data.data(), size, stride);
  if (!ok) codec_error("Format error decoding WebP: bitstream error");
  im.width = w;
  im.height = h;
  return im;
}

// Lossless, and exact: colours under fully transparent pixels are kept as they are. An Rgba
// image is marked as having alpha even when every pixel is opaque, so it reads back as Rgba.
std::string encode_webp(const Image& im) {
  check_encode_size(im, "WebP", WEBP_MAX_DIMENSION);
  WebPConfig config;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DEFAULT, 70)) codec_error("WebP encoding failed");
  config.lossless = 1;
  config.exact = 1;
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) codec_error("WebP encoding failed");
  pic.use_argb = 1;
  pic.width = static_cast<int>(im.width);
  pic.height = static_cast<int>(im.height);
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  struct Cleanup {
    WebPPicture* pic;
    WebPMemoryWriter* writer;
    ~Cleanup() {
      WebPPictureFree(pic);
      WebPMemoryWriterClear(writer);
    }
  } cleanup{&pic, &writer};
  int w = pic.width, ok;
  if (im.format == PixelFormat::rgba) {
    ok = WebPPictureImportRGBA(&pic, im.data.data(), w * 4);
  } else if (im.format == PixelFormat::rgb) {
    ok = WebPPictureImportRGB(&pic, im.data.data(), w * 3);
  } else {
    ByteBuf rgb(std::size_t{im.width} * im.height * 3);
    for (std::size_t i = 0, m = std::size_t{im.width} * im.height; i < m; ++i)
      rgb[3 * i] = rgb[3 * i + 1] = rgb[3 * i + 2] = im.data[i];
    ok = WebPPictureImportRGB(&pic, rgb.data(), w * 3);
  }
  if (!ok) throw std::bad_alloc();
  pic.writer = WebPMemoryWrite;
  pic.custom_ptr = &writer;
  if (!WebPEncode(&config, &pic)) codec_error(fill("WebP encoding failed (error {})", static_cast<int>(pic.error_code)));
  std::string file(reinterpret_cast<const char*>(writer.mem), writer.size);
  if (im.format == PixelFormat::rgba) mark_alpha_used(file);
  return file;
}

}  // namespace vorka::media::codec
