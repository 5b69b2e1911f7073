// media/image/row_kernels.hpp: the SIMD row loops of resize, median_blur and canny.
//
// Each is built once per SIMD target and dispatched at run time (core/simd.hpp); every target
// gives the bytes of the plain per-pixel arithmetic written next to each declaration (separate
// multiplies and adds in the order shown, no fused multiply-add). Arrays marked "padded" must be
// readable up to n rounded up to a multiple of `lane_pad`; only n outputs are written. Nothing
// here touches Python or allocates.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorka::media::kernels {

// More lanes than any target's widest vector of doubles or floats holds.
inline constexpr std::size_t lane_pad = 16;
inline std::size_t padded(std::size_t n) { return (n + lane_pad - 1) / lane_pad * lane_pad; }

// out[l] = round_byte(wt * top[l] + wb * bottom[l]); top, bottom padded.
void lerp_rows(const double* top, const double* bottom, double wt, double wb, std::uint8_t* out, std::size_t n);

// out[l] = round_byte(sum of (rw[ry] * cw[cx][l]) * taps[ry][cx][l] for ry, then cx, in 0..3), the
// sum starting at 0: cw[cx] = cw + cx * cw_plane, taps[ry][cx] = taps[ry] + cx * tap_plane, all
// padded. Taps are source bytes held as floats (exact).
void cubic_row(const float* const taps[4], std::size_t tap_plane, const double rw[4], const double* cw,
               std::size_t cw_plane, std::uint8_t* out, std::size_t n);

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

}  // namespace vorka::media::kernels
