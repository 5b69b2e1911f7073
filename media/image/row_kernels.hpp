// media/image/row_kernels.hpp: the SIMD row loops of resize, median_blur, canny and flip_horizontal.
//
// Each is built once per SIMD target and dispatched at run time (core/simd.hpp); every target
// gives the bytes of the plain per-pixel arithmetic written next to each declaration (separate
// multiplies and adds in the order shown, no fused multiply-add; the float steps of resampling
// below are the exception, exact through their check). Arrays marked "padded" must be
// readable up to n rounded up to a multiple of `lane_pad`; only n outputs are written. Nothing
// here touches Python or allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorka::media::kernels {

// More lanes than any target's widest vector of floats holds.
inline constexpr std::size_t lane_pad = 16;
inline std::size_t padded(std::size_t n) { return (n + lane_pad - 1) / lane_pad * lane_pad; }

// Resampling in two steps, in floats: each source row's bytes blended across (blend_bytes), then
// those rows blended down (blend_rows). The result must equal the byte that the double sum of
// the exact definition rounds to; the float value is within 3e-4 of that sum (at most 16 terms
// of weight x byte whose sizes add to at most 255 x 1.25², each weight rounded once to float,
// about ten float roundings of that size in all), so wherever it lies farther than near_half from
// a rounding step k + 0.5 both round alike. The few lanes closer than that are listed for the
// caller to compute exactly.
inline constexpr float near_half = 1.0f / 512;

// h[l] = the sum over t < taps of w[t][l] * base[at[t][l]], with w[t] = w + t * plane and so on,
// all padded. Taps come in groups of `group` (1, 2 or 4) whose bytes lie in the 4-byte word at
// the group's first tap: only that tap's at is read, and the others' bytes are the word shifted
// right by shift[t][l] bits. base is readable 3 bytes past every at.
void blend_bytes(const std::uint8_t* base, const std::int32_t* at, const std::uint32_t* shift, const float* w,
                 std::size_t plane, unsigned taps, unsigned group, float* h, std::size_t n);

// out[l] = round_byte(the sum over t < taps of wr[t] * rows[t][l]), rows padded; the lanes whose
// float sum lies within near_half of a rounding step are written to unsure (room for n) and
// counted in the result.
std::size_t blend_rows(const float* const* rows, const float* wr, unsigned taps, std::uint8_t* out, std::size_t n,
                       std::uint32_t* unsure);

// Rgba with premultiplied colour, as Pillow's RGBa: each colour byte c of a pixel with alpha a
// becomes c × a / 255 rounded, and back 255 × c / a truncated and cut at 255 (c as it is where a
// is 0 or 255). The kernels below give these bytes exactly on every target.
inline std::uint8_t premultiply_byte(unsigned c, unsigned a) {
  unsigned t = c * a + 128;
  return static_cast<std::uint8_t>((t + (t >> 8)) >> 8);
}
inline std::uint8_t unpremultiply_byte(unsigned c, unsigned a) {
  return a == 0 || a == 255 ? static_cast<std::uint8_t>(c) : static_cast<std::uint8_t>(std::min(255u, 255 * c / a));
}
// dst = src premultiplied, for `pixels` four-byte pixels.
void premultiply_row(const std::uint8_t* src, std::uint8_t* dst, std::size_t pixels);
// px divided back in place, for `pixels` four-byte pixels.
void unpremultiply_row(std::uint8_t* px, std::size_t pixels);

// out[x] = the value at index k*k / 2 of the sorted k*k values taps[t][x] (t in 0..k*k-1), for
// k = 3 or 5; each tap holds n bytes.
void median_row(unsigned k, const std::uint8_t* const* taps, std::uint8_t* out, std::size_t n);

// The 3x3 gradient at the n pixels whose left neighbours are a[x], r[x], b[x] (rows above, at and
// below; each row holds n + 2 bytes): gx = (a[x+2] + 2 r[x+2] + b[x+2]) - (a[x] + 2 r[x] + b[x]),
// gy = (b[x] + 2 b[x+1] + b[x+2]) - (a[x] + 2 a[x+1] + a[x+2]); mag2[x] = gx² + gy²,
// dir[x] = gradient_direction(gx, gy) wherever mag2[x] != 0.
void gradient_row(const std::uint8_t* a, const std::uint8_t* r, const std::uint8_t* b, std::uint32_t* mag2,
                  std::uint8_t* dir, std::size_t n);

// Canny's non-maximum suppression and double threshold on one interior row of an image w pixels
// wide: for the n pixels at mag2[x] (and dir[x]), x in 0..n-1, the pixel keeps its squared
// magnitude m when m != 0 and m >= both neighbours along dir[x] (0: x ± 1, 1: x ∓ w ± 1,
// 2: x ∓ w, 3: x ∓ (w + 1)), else counts as 0; out[x] is 255 when that value >= strong, else 75
// when it is >= weak, else 0. Both arrays are readable lane_pad elements past the row below.
void suppress_row(const std::uint32_t* mag2, const std::uint8_t* dir, std::size_t w, std::uint32_t weak,
                  std::uint32_t strong, std::uint8_t* out, std::size_t n);

// dst[(w - 1 - x) * bpp + b] = src[x * bpp + b] for the w pixels of bpp (1, 3 or 4) bytes.
void mirror_row(unsigned bpp, const std::uint8_t* src, std::uint8_t* dst, std::size_t w);

}  // namespace vorka::media::kernels
