// media/image/gif.cpp: the first frame of a GIF, as Rgba on its logical screen, through giflib.
// Records are read one by one up to the first image (slurping would keep every frame), and that
// image is decoded only as far as the screen shows it.
#include "media/image/codec_parts.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace vorka::media::codec {

namespace {

struct Source {
  const unsigned char* data;
  std::size_t size, at;
};

int read_source(GifFileType* gif, GifByteType* buf, int n) {
  auto* s = static_cast<Source*>(gif->UserData);
  std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), s->size - s->at);
  std::memcpy(buf, s->data + s->at, k);
  s->at += k;
  return static_cast<int>(k);
}

struct Closer {
  GifFileType* gif;
  ~Closer() {
    int err;
    if (gif) DGifCloseFile(gif, &err);
  }
};

[[noreturn]] void gif_error(int code) {
  const char* t = GifErrorString(code);
  codec_error(fill("Format error decoding Gif: {}", t ? t : "unknown error"));
}

}  // namespace

Image decode_gif(std::string_view file) {
  Source src{reinterpret_cast<const unsigned char*>(file.data()), file.size(), 0};
  int err = 0;
  Closer c{DGifOpen(&src, read_source, &err)};
  if (!c.gif) gif_error(err);
  GifFileType* gif = c.gif;
  std::uint32_t sw = static_cast<std::uint32_t>(gif->SWidth), sh = static_cast<std::uint32_t>(gif->SHeight);
  std::size_t size = check_pixels(sw, sh, 4);
  int transparent = NO_TRANSPARENT_COLOR;
  for (;;) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) gif_error(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) codec_error("Format error decoding Gif: the file holds no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int code;
      GifByteType* ext;
      if (DGifGetExtension(gif, &code, &ext) == GIF_ERROR) gif_error(gif->Error);
      if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(ext[0], ext + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      while (ext) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) gif_error(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) gif_error(gif->Error);
    const GifImageDesc& d = gif->Image;
    const ColorMapObject* map = d.ColorMap ? d.ColorMap : gif->SColorMap;
    // A file with no colour table at all reads through a grey ramp: index i is grey level i.
    GifColorType ramp[256];
    const GifColorType* colours = map ? map->Colors : ramp;
    const int colour_count = map ? map->ColorCount : 256;
    if (!map)
      for (int i = 0; i < 256; ++i) ramp[i].Red = ramp[i].Green = ramp[i].Blue = static_cast<GifByteType>(i);
    // Clip the frame to the screen. Rows are stored in order (or in four interlace passes), so
    // decoding stops after the last row that lands on the screen; pixels decoded only to reach it
    // (columns right of the screen, rows below it in earlier passes) count against what the
    // ceiling leaves after the output, which bounds the work a huge descriptor can ask for.
    const std::int64_t left = d.Left, top = d.Top, width = std::max(d.Width, 0), height = std::max(d.Height, 0);
    const std::int64_t visible_w = std::clamp<std::int64_t>(std::int64_t{sw} - left, 0, width);
    const std::int64_t visible_h = visible_w ? std::clamp<std::int64_t>(std::int64_t{sh} - top, 0, height) : 0;
    std::vector<int> order;  // descriptor rows in file order, up to the last one on screen
    order.reserve(static_cast<std::size_t>(visible_h));
    static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    if (d.Interlace && visible_h) {
      for (int pass = 0; pass < 4; ++pass)
        for (std::int64_t y = start[pass]; y < height; y += step[pass]) order.push_back(static_cast<int>(y));
      std::size_t last = order.size();
      while (order[last - 1] >= visible_h) --last;
      order.resize(last);
    } else {
      for (std::int64_t y = 0; y < visible_h; ++y) order.push_back(static_cast<int>(y));
    }
    const std::uint64_t decoded = static_cast<std::uint64_t>(width) * order.size();
    check_work(size, decoded - static_cast<std::uint64_t>(visible_w * visible_h));
    Image im;
    im.data.resize(size);  // rows are cleared when first written, so a truncated file costs little
    std::vector<bool> cleared(sh, false);
    auto clear_row = [&](std::size_t y) {
      if (!cleared[y] && sw) std::memset(im.data.data() + y * std::size_t{sw} * 4, 0, std::size_t{sw} * 4);
      cleared[y] = true;
    };
    im.width = sw;
    im.height = sh;
    im.format = PixelFormat::rgba;
    std::vector<GifPixelType> line(static_cast<std::size_t>(width) + 1);
    for (int y : order) {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) gif_error(gif->Error);
      if (y >= visible_h) continue;
      std::size_t ty = static_cast<std::size_t>(top + y);
      clear_row(ty);  // outside the frame: transparent
      unsigned char* p = im.data.data() + (ty * sw + static_cast<std::size_t>(left)) * 4;
      for (std::int64_t x = 0; x < visible_w; ++x, p += 4) {
        int idx = line[static_cast<std::size_t>(x)];
        if (idx == transparent || idx >= colour_count) continue;
        p[0] = colours[idx].Red;
        p[1] = colours[idx].Green;
        p[2] = colours[idx].Blue;
        p[3] = 255;
      }
    }
    for (std::size_t y = 0; y < sh; ++y) clear_row(y);
    return im;
  }
}

}  // namespace vorka::media::codec
