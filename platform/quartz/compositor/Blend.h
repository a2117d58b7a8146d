#pragma once

// Bitmap blending: the premultiplied ARGB pixel arithmetic that the blends and the span pass
// share (the same results as pixman's OVER, bit for bit), and blending one cached surface into
// a target pixel box through a layer's world transform. drawSurface picks the cheapest exact
// way: a copy or a fill for opaque surfaces on whole pixels, a straight blend of the inked
// pixels for translated surfaces with alpha, the span pass under perspective, pixman otherwise.
// Main thread only.

#include <pixman.h>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <cstdint>

#include "platform/quartz/CATransform3D.h"
#include "platform/quartz/compositor/Geometry.h"
#include "platform/quartz/compositor/Surface.h"

namespace platform::compositor {

// A bitmap being composited into: a pixel box of the root target, or a group's own bitmap.
struct Target {
  pixman_image_t* img = nullptr;
  int ox = 0, oy = 0;  // global pixel of this target's (0, 0)
  int w = 0, h = 0;
  Box clip;  // in global pixels
};

// A solid alpha mask of the opacity (caller unrefs).
pixman_image_t* solidAlpha(double opacity);

// Premultiplied ARGB helpers working on two 8-bit lanes at a time.
inline uint32_t lerpPixel(uint32_t a, uint32_t b, uint32_t f) {  // f in 0...256
  uint32_t g = 256 - f;
  uint32_t rb = (((a & 0xFF00FFu) * g + (b & 0xFF00FFu) * f) >> 8) & 0xFF00FFu;
  uint32_t ag = ((((a >> 8) & 0xFF00FFu) * g + ((b >> 8) & 0xFF00FFu) * f) >> 8) & 0xFF00FFu;
  return rb | (ag << 8);
}

inline uint32_t scalePixel(uint32_t p, uint32_t f) {  // f in 0...256
  uint32_t rb = (((p & 0xFF00FFu) * f) >> 8) & 0xFF00FFu;
  uint32_t ag = ((((p >> 8) & 0xFF00FFu) * f) >> 8) & 0xFF00FFu;
  return rb | (ag << 8);
}

inline uint32_t over(uint32_t src, uint32_t dst) {
  uint32_t sa = src >> 24;
  if (sa == 0xFF) return src;
  if (sa == 0 && src == 0) return dst;
  uint32_t ia = 255 - sa;
  uint32_t rb = (dst & 0xFF00FFu) * ia + 0x800080u;
  rb = ((rb + ((rb >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
  uint32_t ag = ((dst >> 8) & 0xFF00FFu) * ia + 0x800080u;
  ag = ((ag + ((ag >> 8) & 0xFF00FFu)) >> 8) & 0xFF00FFu;
  uint32_t d = rb | (ag << 8);
  // Saturating add per lane (premultiplied sums stay within 255 up to rounding).
  uint32_t sum_rb = (src & 0xFF00FFu) + (d & 0xFF00FFu);
  uint32_t sum_ag = ((src >> 8) & 0xFF00FFu) + ((d >> 8) & 0xFF00FFu);
  sum_rb |= 0x1000100u - ((sum_rb >> 8) & 0x10001u);
  sum_ag |= 0x1000100u - ((sum_ag >> 8) & 0x10001u);
  return (sum_rb & 0xFF00FFu) | ((sum_ag & 0xFF00FFu) << 8);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define TOLLIVANCE_SPAN_AVX2 1
#define TOLLIVANCE_AVX2 __attribute__((target("avx2"), always_inline)) inline
// c over d on two 16-bit channels per lane, ia = 255 - source alpha: d * ia / 255 rounded, plus
// c, saturated.
TOLLIVANCE_AVX2 __m256i over8(__m256i c, __m256i d, __m256i ia) {
  __m256i t = _mm256_add_epi16(_mm256_mullo_epi16(d, ia), _mm256_set1_epi16(128));
  t = _mm256_srli_epi16(_mm256_add_epi16(t, _mm256_srli_epi16(t, 8)), 8);
  return _mm256_min_epu16(_mm256_add_epi16(c, t), _mm256_set1_epi16(255));
}

// Whether the processor has AVX2 (asked once).
inline bool useAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

// A surface with alpha over the target on whole pixels (box: target pixels, (sx, sy): the
// surface pixel at its corner), as pixman's OVER blends it.
void overTranslated(Target& t, const Surface& s, const Box& box, int sx, int sy);
// A plain surface (Surface::plain) over the target image on whole pixels at the opacity, as
// pixman's OVER through a solid alpha mask blends it: target pixel (x, y) of the box shows the
// surface pixel (x + sx, y + sy). Fills where the result is opaque; needs no bitmap.
void overPlain(pixman_image_t* target, const Surface& s, const Box& box, int sx, int sy, double opacity);
// Blends a cached surface into the target through the layer's world transform.
void drawSurface(Target& t, const Surface& s, const CATransform3D& world, double opacity,
                 pixman_op_t op = PIXMAN_OP_OVER, bool wholeTarget = false);

}  // namespace platform::compositor
