// media/image/gif.cpp: the first frame of a GIF, as Rgba on its logical screen, through giflib.
// Records are read one by one up to the first image (slurping would keep every frame).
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
    if (!map) codec_error("Format error decoding Gif: no colour table");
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
    std::vector<GifPixelType> line(static_cast<std::size_t>(std::max(d.Width, 0)) + 1);
    static constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    std::vector<int> order;
    order.reserve(static_cast<std::size_t>(std::max(d.Height, 0)));
    if (d.Interlace) {
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < d.Height; y += step[pass]) order.push_back(y);
    } else {
      for (int y = 0; y < d.Height; ++y) order.push_back(y);
    }
    for (int y : order) {
      if (DGifGetLine(gif, line.data(), d.Width) == GIF_ERROR) gif_error(gif->Error);
      std::int64_t ty = std::int64_t{d.Top} + y;
      if (ty < 0 || ty >= sh) continue;
      clear_row(static_cast<std::size_t>(ty));  // outside the frame: transparent
      for (int x = 0; x < d.Width; ++x) {
        std::int64_t tx = std::int64_t{d.Left} + x;
        if (tx < 0 || tx >= sw) continue;
        int idx = line[static_cast<std::size_t>(x)];
        if (idx == transparent || idx >= map->ColorCount) continue;
        unsigned char* p = im.data.data() + (static_cast<std::size_t>(ty) * sw + static_cast<std::size_t>(tx)) * 4;
        p[0] = map->Colors[idx].Red;
        p[1] = map->Colors[idx].Green;
        p[2] = map->Colors[idx].Blue;
        p[3] = 255;
      }
    }
    for (std::size_t y = 0; y < sh; ++y) clear_row(y);
    return im;
  }
}

}  // namespace vorka::media::codec
