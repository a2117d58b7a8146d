// The span pass: the SSE2 and AVX2 bilinear blends and the row walk.
#include "platform/quartz/compositor/SpanPass.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace platform::compositor {

namespace {

#if defined(__SSE2__)
// The four texels at q (two rows), weighted by fx and fy (0...255), scaled by alpha (0...256)
// and blended over dst; premultiplied colour throughout.
inline uint32_t bilinearOverSSE2(const uint32_t* q, int stride, uint32_t fx, uint32_t fy, uint32_t alpha,
                                 uint32_t dst) {
  const __m128i zero = _mm_setzero_si128();
  __m128i top = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q)), zero);
  __m128i bottom = _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + stride)), zero);
  __m128i wy = _mm_set1_epi16(static_cast<short>(fy)), wy1 = _mm_set1_epi16(static_cast<short>(256 - fy));
  __m128i v = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(top, wy1), _mm_mullo_epi16(bottom, wy)), 8);
  __m128i right = _mm_unpackhi_epi64(v, v);
  __m128i wx = _mm_set1_epi16(static_cast<short>(fx)), wx1 = _mm_set1_epi16(static_cast<short>(256 - fx));
  __m128i c = _mm_srli_epi16(_mm_add_epi16(_mm_mullo_epi16(v, wx1), _mm_mullo_epi16(right, wx)), 8);
  if (alpha < 256) c = _mm_srli_epi16(_mm_mullo_epi16(c, _mm_set1_epi16(static_cast<short>(alpha))), 8);
  uint32_t sa = static_cast<uint32_t>(_mm_extract_epi16(c, 3));
  if (sa == 0 && _mm_movemask_epi8(_mm_cmpeq_epi16(c, zero)) == 0xFFFF) return dst;
  if (sa >= 255) return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(c, zero)));
  __m128i d = _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(dst)), zero);
  // d * (255 - sa) / 255, rounded: (x + 128 + ((x + 128) >> 8)) >> 8.
  __m128i t = _mm_add_epi16(_mm_mullo_epi16(d, _mm_set1_epi16(static_cast<short>(255 - sa))), _mm_set1_epi16(128));
  t = _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(_mm_add_epi16(c, t), zero)));
}
#endif

// One source of the span pass: premultiplied texels, sampled bilinearly at 16.16 fixed-point
// points (outside the surface counts as transparent) and blended over the target at an opacity
// (0...256).
struct SpanSource {
  const uint32_t* src = nullptr;
  int sstride = 0, sw = 0, sh = 0;
  uint32_t alpha = 256;

  uint32_t texel(int x, int y) const {
    if (x < 0 || y < 0 || x >= sw || y >= sh) return 0;
    return src[y * sstride + x];
  }
  void blend(uint32_t& d, int64_t fu, int64_t fv) const {
    const int64_t ix64 = fu >> 16, iy64 = fv >> 16;
    if (ix64 < -1 || iy64 < -1 || ix64 >= sw || iy64 >= sh) return;
    const int ix = static_cast<int>(ix64), iy = static_cast<int>(iy64);
    const uint32_t fx = static_cast<uint32_t>((fu >> 8) & 0xFF), fy = static_cast<uint32_t>((fv >> 8) & 0xFF);
    uint32_t p00, p10, p01, p11;
    if (ix >= 0 && iy >= 0 && ix + 1 < sw && iy + 1 < sh) {
      const uint32_t* q = src + iy * sstride + ix;
      if ((q[0] | q[1] | q[sstride] | q[sstride + 1]) == 0) return;
#if defined(__SSE2__)
      d = bilinearOverSSE2(q, sstride, fx, fy, alpha, d);
      return;
#else
      p00 = q[0], p10 = q[1], p01 = q[sstride], p11 = q[sstride + 1];
#endif
    } else {
      p00 = texel(ix, iy), p10 = texel(ix + 1, iy), p01 = texel(ix, iy + 1), p11 = texel(ix + 1, iy + 1);
    }
    if ((p00 | p10 | p01 | p11) == 0) return;
    uint32_t c = lerpPixel(lerpPixel(p00, p10, fx), lerpPixel(p01, p11, fx), fy);
    if (alpha < 256) c = scalePixel(c, alpha);
    if (c == 0) return;
    d = over(c, d);
  }
  // The pixels [xs, xe) of a target row, the source point stepping linearly from (fu, fv).
  void segment(uint32_t* row, int xs, int xe, int64_t fu, int64_t fv, int64_t su, int64_t sv) const {
    for (int x = xs; x < xe; ++x, fu += su, fv += sv) blend(row[x], fu, fv);
  }
};

// A stretch of a target row whose source point steps linearly in 16.16 fixed point (`linear`
// false: near the horizon or the near plane, where each pixel is mapped on its own).
struct SpanSegment {
  int xs, xe;
  bool linear;
  int64_t fu, fv, su, sv;
};

#if defined(TOLLIVANCE_SPAN_AVX2)
// Bilinear weights on two 16-bit channels per lane: down the columns first, then across.
TOLLIVANCE_AVX2 __m256i lerp8(__m256i a00, __m256i a10, __m256i a01, __m256i a11, __m256i fx, __m256i fx1, __m256i fy,
                              __m256i fy1) {
  __m256i l = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a00, fy1), _mm256_mullo_epi16(a01, fy)), 8);
  __m256i r = _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(a10, fy1), _mm256_mullo_epi16(a11, fy)), 8);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_mullo_epi16(l, fx1), _mm256_mullo_epi16(r, fx)), 8);
}

// The segments eight pixels at a time, with the same arithmetic as the SSE2 pixel above (bit
// for bit): each 32-bit lane holds one pixel's red and blue (or alpha and green) as two 16-bit
// channels. Lanes at the surface's edge are redone by the scalar pixel; a segment's last group
// is masked.
template <class Exact>
__attribute__((target("avx2"))) void rowAVX2(const SpanSource& s, uint32_t* row, const SpanSegment* segs,
                                             std::size_t count, const Exact& exact) {
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i maxX = _mm256_set1_epi32(s.sw - 2), maxY = _mm256_set1_epi32(s.sh - 2);
  const __m256i stride = _mm256_set1_epi32(s.sstride);
  const __m256i lo8 = _mm256_set1_epi32(0xFF), mask = _mm256_set1_epi32(0x00FF00FF);
  const __m256i w256 = _mm256_set1_epi16(256), c255 = _mm256_set1_epi32(255);
  const __m256i alpha = _mm256_set1_epi16(static_cast<short>(s.alpha));
  const int* base = reinterpret_cast<const int*>(s.src);
  const int* below = base + s.sstride;
  constexpr int64_t kLimit = int64_t(1) << 30;
  for (std::size_t k = 0; k < count; ++k) {
    const SpanSegment& g = segs[k];
    if (!g.linear) {
      exact(g.xs, g.xe);
      continue;
    }
    const int n = g.xe - g.xs, groups = (n + 7) / 8;
    const int64_t fu = g.fu, fv = g.fv, su = g.su, sv = g.sv;
    const int64_t fuEnd = fu + su * groups * 8, fvEnd = fv + sv * groups * 8;
    if (std::llabs(fu) >= kLimit || std::llabs(fv) >= kLimit || std::llabs(fuEnd) >= kLimit ||
        std::llabs(fvEnd) >= kLimit) {
      s.segment(row, g.xs, g.xe, fu, fv, su, sv);
      continue;
    }
    const __m256i su32 = _mm256_set1_epi32(static_cast<int>(su)), sv32 = _mm256_set1_epi32(static_cast<int>(sv));
    __m256i u = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(fu)), _mm256_mullo_epi32(lane, su32));
    __m256i v = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int>(fv)), _mm256_mullo_epi32(lane, sv32));
    const __m256i step8u = _mm256_slli_epi32(su32, 3), step8v = _mm256_slli_epi32(sv32, 3);
    for (int x = g.xs; x < g.xe; x += 8) {
      const int valid = std::min(8, g.xe - x);
      const __m256i ix = _mm256_srai_epi32(u, 16), iy = _mm256_srai_epi32(v, 16);
      const __m256i outside =
          _mm256_or_si256(_mm256_or_si256(_mm256_cmpgt_epi32(ix, maxX), _mm256_cmpgt_epi32(iy, maxY)),
                          _mm256_or_si256(_mm256_cmpgt_epi32(zero, ix), _mm256_cmpgt_epi32(zero, iy)));
      const int validBits = (1 << valid) - 1;
      const int edge = _mm256_movemask_ps(_mm256_castsi256_ps(outside)) & validBits;
      // Clamped, so that edge lanes and lanes past the segment read inside the surface.
      const __m256i cx = _mm256_max_epi32(_mm256_min_epi32(ix, maxX), zero);
      const __m256i cy = _mm256_max_epi32(_mm256_min_epi32(iy, maxY), zero);
      const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(cy, stride), cx);
      const __m256i p00 = _mm256_i32gather_epi32(base, idx, 4), p10 = _mm256_i32gather_epi32(base + 1, idx, 4);
      const __m256i p01 = _mm256_i32gather_epi32(below, idx, 4), p11 = _mm256_i32gather_epi32(below + 1, idx, 4);
      __m256i fx = _mm256_and_si256(_mm256_srli_epi32(u, 8), lo8), fy = _mm256_and_si256(_mm256_srli_epi32(v, 8), lo8);
      fx = _mm256_or_si256(fx, _mm256_slli_epi32(fx, 16));
      fy = _mm256_or_si256(fy, _mm256_slli_epi32(fy, 16));
      const __m256i fx1 = _mm256_sub_epi16(w256, fx), fy1 = _mm256_sub_epi16(w256, fy);
      __m256i rb = lerp8(_mm256_and_si256(p00, mask), _mm256_and_si256(p10, mask), _mm256_and_si256(p01, mask),
                         _mm256_and_si256(p11, mask), fx, fx1, fy, fy1);
      __m256i ag =
          lerp8(_mm256_and_si256(_mm256_srli_epi32(p00, 8), mask), _mm256_and_si256(_mm256_srli_epi32(p10, 8), mask),
                _mm256_and_si256(_mm256_srli_epi32(p01, 8), mask), _mm256_and_si256(_mm256_srli_epi32(p11, 8), mask),
                fx, fx1, fy, fy1);
      if (s.alpha < 256) {
        rb = _mm256_srli_epi16(_mm256_mullo_epi16(rb, alpha), 8);
        ag = _mm256_srli_epi16(_mm256_mullo_epi16(ag, alpha), 8);
      }
      __m256i ia = _mm256_sub_epi32(c255, _mm256_srli_epi32(ag, 16));
      ia = _mm256_or_si256(ia, _mm256_slli_epi32(ia, 16));
      int* at = reinterpret_cast<int*>(row + x);
      const __m256i store = _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lane);
      const __m256i d =
          valid == 8 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)) : _mm256_maskload_epi32(at, store);
      const __m256i orb = over8(rb, _mm256_and_si256(d, mask), ia);
      const __m256i oag = over8(ag, _mm256_and_si256(_mm256_srli_epi32(d, 8), mask), ia);
      const __m256i out = _mm256_or_si256(orb, _mm256_slli_epi32(oag, 8));
      if (valid == 8) _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), out);
      else _mm256_maskstore_epi32(at, store, out);
      if (edge) {
        alignas(32) uint32_t before[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(before), d);
        for (int i = 0; i < valid; ++i) {
          if (!(edge & (1 << i))) continue;
          const int64_t j = x - g.xs + i;
          row[x + i] = before[i];
          s.blend(row[x + i], fu + su * j, fv + sv * j);
        }
      }
      u = _mm256_add_epi32(u, step8u);
      v = _mm256_add_epi32(v, step8v);
    }
  }
}
#endif

}  // namespace

// Blends a surface under a perspective homography, span by span: each row of the target is
// walked only across the projected quad (the part in front of the eye), the source point
// follows the inverse homography exactly every 16 pixels and in linear fixed-point steps
// between, and the colour is filtered bilinearly from the four nearest texels (outside the
// surface counts as transparent, which also smooths the quad's edges). pixman's own
// projective path goes through its general per-pixel fetcher and is several times slower for
// whole-page layers.
void spanComposite(Target& t, const Surface& s, const Mat3& inv, const Projected& pr, const Box& box, double opacity) {
  uint32_t* dst = pixman_image_get_data(t.img);
  const int dstride = pixman_image_get_stride(t.img) / 4;
  SpanSource source;
  source.src = reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s.cs));
  source.sstride = cairo_image_surface_get_stride(s.cs) / 4;
  source.alpha = static_cast<uint32_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 256));
  source.sw = s.w, source.sh = s.h;
  const int sw = s.w, sh = s.h;
  const auto& poly = pr.polygon;
  const std::size_t n = poly.size();
#if defined(TOLLIVANCE_SPAN_AVX2)
  const bool avx2 = useAVX2();
#endif
  std::vector<SpanSegment> segs;
  auto rows = [&](int yFrom, int yTo) {
    for (int y = yFrom; y < yTo; ++y) {
      const double yc = y + 0.5;
      // Pixels within one pixel of the polygon on this row.
      double xl = INFINITY, xr = -INFINITY;
      const double lo = yc - 1, hi = yc + 1;
      for (std::size_t i = 0; i < n; ++i) {
        CGPoint a = poly[i], b = poly[(i + 1) % n];
        if (a.y > b.y) std::swap(a, b);
        if (b.y < lo || a.y > hi) continue;
        double ya = std::max(a.y, lo), yb = std::min(b.y, hi);
        double dy = b.y - a.y;
        double xa = dy > 0 ? a.x + (b.x - a.x) * (ya - a.y) / dy : a.x;
        double xb = dy > 0 ? a.x + (b.x - a.x) * (yb - a.y) / dy : b.x;
        xl = std::min({xl, xa, xb});
        xr = std::max({xr, xa, xb});
      }
      if (!(xl <= xr)) continue;
      int x0 = std::max(box.x0, static_cast<int>(std::floor(xl)) - 1);
      int x1 = std::min(box.x1, static_cast<int>(std::ceil(xr)) + 1);
      if (x0 >= x1) continue;
      uint32_t* row = dst + y * dstride;
      // The exact source point every 16 pixels, linear steps in 16.16 fixed point between them
      // (the error of the linear step over 16 pixels stays far below a texel).
      auto sourceAt = [&](double x, double& u, double& v) {
        double U = inv[0][0] * x + inv[1][0] * yc + inv[2][0];
        double V = inv[0][1] * x + inv[1][1] * yc + inv[2][1];
        double W = inv[0][2] * x + inv[1][2] * yc + inv[2][2];
        if (!(W > 0)) return false;
        u = U / W - 0.5;
        v = V / W - 0.5;
        return std::isfinite(u) && std::isfinite(v) && std::fabs(u) < 1e6 && std::fabs(v) < 1e6;
      };
      constexpr int kStep = 16;
      auto exact = [&](int xs, int xe) {
        for (int x = xs; x < xe; ++x) {
          double u, v;
          if (!sourceAt(x + 0.5, u, v) || !(u > -1 && v > -1 && u < sw && v < sh)) continue;
          const int ix = static_cast<int>(std::floor(u)), iy = static_cast<int>(std::floor(v));
          const uint32_t fx = static_cast<uint32_t>((u - ix) * 256), fy = static_cast<uint32_t>((v - iy) * 256);
          uint32_t c = lerpPixel(lerpPixel(source.texel(ix, iy), source.texel(ix + 1, iy), fx),
                                 lerpPixel(source.texel(ix, iy + 1), source.texel(ix + 1, iy + 1), fx), fy);
          if (source.alpha < 256) c = scalePixel(c, source.alpha);
          if (c == 0) continue;
          row[x] = over(c, row[x]);
        }
      };
      segs.clear();
      double ua, va, ub, vb;
      bool okA = sourceAt(x0 + 0.5, ua, va);
      for (int xs = x0; xs < x1; xs += kStep) {
        int xe = std::min(x1, xs + kStep);
        bool okB = sourceAt(xe + 0.5, ub, vb);
        if (okA && okB) {
          int n = xe - xs;
          int64_t fu = static_cast<int64_t>(ua * 65536), fv = static_cast<int64_t>(va * 65536);
          const int64_t du = static_cast<int64_t>(ub * 65536) - fu, dv = static_cast<int64_t>(vb * 65536) - fv;
          const int64_t su = n == kStep ? du / kStep : du / n, sv = n == kStep ? dv / kStep : dv / n;
          // Field by field: a whole temporary copied in stalls on its own stores.
          SpanSegment& g = segs.emplace_back();
          g.xs = xs, g.xe = xe, g.linear = true, g.fu = fu, g.fv = fv, g.su = su, g.sv = sv;
        } else {
          SpanSegment& g = segs.emplace_back();
          g.xs = xs, g.xe = xe, g.linear = false, g.fu = g.fv = g.su = g.sv = 0;
        }
        ua = ub, va = vb, okA = okB;
      }
#if defined(TOLLIVANCE_SPAN_AVX2)
      if (avx2) {
        rowAVX2(source, row, segs.data(), segs.size(), exact);
        continue;
      }
#endif
      for (const SpanSegment& g : segs) {
        if (g.linear) source.segment(row, g.xs, g.xe, g.fu, g.fv, g.su, g.sv);
        else exact(g.xs, g.xe);
      }
    }
  };
  // On the calling thread: bands of rows on other threads made the frame wait whenever one of
  // them was scheduled late.
  rows(box.y0, box.y1);
}

}  // namespace platform::compositor
