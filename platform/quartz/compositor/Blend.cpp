// Blending surfaces into targets, and the vectorised fill.
#include "platform/quartz/compositor/Blend.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/quartz/CACompositor.h"
#include "platform/quartz/compositor/SpanPass.h"

namespace platform {

namespace compositor {

pixman_image_t* solidAlpha(double opacity) {
  pixman_color_t col{0, 0, 0, static_cast<uint16_t>(std::lround(std::clamp(opacity, 0.0, 1.0) * 65535))};
  return pixman_image_create_solid_fill(&col);
}

namespace {

#if defined(TOLLIVANCE_SPAN_AVX2)
// n source pixels over n target pixels, eight at a time (the same arithmetic as over()).
__attribute__((target("avx2"))) void overRowAVX2(uint32_t* d, const uint32_t* s, int n) {
  const __m256i mask = _mm256_set1_epi32(0x00FF00FF), alphaBits = _mm256_set1_epi32(int(0xFF000000u));
  int x = 0;
  for (; x + 8 <= n; x += 8) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + x));
    if (_mm256_testz_si256(c, c)) continue;
    __m256i* at = reinterpret_cast<__m256i*>(d + x);
    if (_mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(c, alphaBits), alphaBits)) == -1) {
      _mm256_storeu_si256(at, c);
      continue;
    }
    const __m256i t = _mm256_loadu_si256(at);
    __m256i ia = _mm256_sub_epi32(_mm256_set1_epi32(255), _mm256_srli_epi32(c, 24));
    ia = _mm256_or_si256(ia, _mm256_slli_epi32(ia, 16));
    const __m256i rb = over8(_mm256_and_si256(c, mask), _mm256_and_si256(t, mask), ia);
    const __m256i ag =
        over8(_mm256_and_si256(_mm256_srli_epi32(c, 8), mask), _mm256_and_si256(_mm256_srli_epi32(t, 8), mask), ia);
    _mm256_storeu_si256(at, _mm256_or_si256(rb, _mm256_slli_epi32(ag, 8)));
  }
  for (; x < n; ++x) d[x] = over(s[x], d[x]);
}
#endif

}  // namespace

void overTranslated(Target& t, const Surface& s, const Box& box, int sx, int sy) {
  uint32_t* dst = pixman_image_get_data(t.img);
  const int dstride = pixman_image_get_stride(t.img) / 4;
  const uint32_t* src = pixman_image_get_data(s.pix);
  const int sstride = pixman_image_get_stride(s.pix) / 4;
  const int n = box.x1 - box.x0;
  for (int y = box.y0; y < box.y1; ++y) {
    uint32_t* d = dst + std::ptrdiff_t(y) * dstride + box.x0;
    const uint32_t* r = src + std::ptrdiff_t(sy + y - box.y0) * sstride + sx;
#if defined(TOLLIVANCE_SPAN_AVX2)
    if (useAVX2()) {
      overRowAVX2(d, r, n);
      continue;
    }
#endif
    for (int x = 0; x < n; ++x) d[x] = over(r[x], d[x]);
  }
}

void overPlain(pixman_image_t* target, const Surface& s, const Box& box, int sx, int sy, double opacity) {
  uint32_t* dst = pixman_image_get_data(target);
  const int dstride = pixman_image_get_stride(target) / 4;
  // The opacity as pixman applies a solid mask's 8-bit alpha to each channel.
  const uint32_t a8 = opacity >= 1 ? 255 : uint32_t(std::lround(std::clamp(opacity, 0.0, 1.0) * 65535)) >> 8;
  auto faded = [a8](uint32_t p) {
    if (a8 == 255) return p;
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
      uint32_t t = ((p >> shift) & 0xFF) * a8 + 0x80;
      out |= (((t >> 8) + t) >> 8) << shift;
    }
    return out;
  };
  // One value over a box of the target: a fill when opaque, else blended as a solid colour.
  auto blendBox = [&](int x0, int y0, int x1, int y1, uint32_t value) {
    x0 = std::max(x0, box.x0), y0 = std::max(y0, box.y0), x1 = std::min(x1, box.x1), y1 = std::min(y1, box.y1);
    const uint32_t p = faded(value);
    if (x1 <= x0 || y1 <= y0 || p == 0) return;
    if ((p >> 24) == 0xFF) {
      for (int y = y0; y < y1; ++y) CACompositor::fill(dst + std::ptrdiff_t(y) * dstride + x0, std::size_t(x1 - x0), p);
      return;
    }
    pixman_color_t col{uint16_t(((p >> 16) & 0xFF) * 257), uint16_t(((p >> 8) & 0xFF) * 257),
                       uint16_t((p & 0xFF) * 257), uint16_t((p >> 24) * 257)};
    pixman_image_t* solid = pixman_image_create_solid_fill(&col);
    pixman_image_composite32(PIXMAN_OP_OVER, solid, nullptr, target, 0, 0, 0, 0, x0, y0, x1 - x0, y1 - y0);
    pixman_image_unref(solid);
  };
  // The target columns and rows that show the surface's last column and row.
  const int lastX = s.w - 1 - sx, lastY = s.h - 1 - sy;
  blendBox(box.x0, box.y0, lastX, lastY, s.pattern.inner);
  blendBox(lastX, box.y0, lastX + 1, lastY, s.pattern.right);
  blendBox(box.x0, lastY, lastX, lastY + 1, s.pattern.bottom);
  blendBox(lastX, lastY, lastX + 1, lastY + 1, s.pattern.corner);
}

void drawSurface(Target& t, const Surface& s, const CATransform3D& world, double opacity, pixman_op_t op,
                 bool wholeTarget) {
  if (!s || !(opacity > 0) || (op == PIXMAN_OP_OVER && s.blank())) return;
  Mat3 toLayer{{{1 / s.scale, 0, 0}, {0, 1 / s.scale, 0}, {s.origin.x, s.origin.y, 1}}};
  Mat3 toTarget{{{1, 0, 0}, {0, 1, 0}, {double(-t.ox), double(-t.oy), 1}}};
  Mat3 H = mul(mul(toLayer, planeHomography(world)), toTarget);  // surface pixels -> target pixels
  Box local{t.clip.x0 - t.ox, t.clip.y0 - t.oy, t.clip.x1 - t.ox, t.clip.y1 - t.oy};
  // Only the part of the surface that is not fully transparent needs to be blended.
  CGRect used =
      op == PIXMAN_OP_OVER ? CGRectMake(s.cx0, s.cy0, s.cx1 - s.cx0, s.cy1 - s.cy0) : CGRectMake(0, 0, s.w, s.h);
  Projected pr = project(H, used, local);
  Box box = wholeTarget ? local : (pr.visible ? pr.box.intersect(local) : Box{});
  if (box.empty()) return;
  if (!pr.visible && !wholeTarget) return;
  Mat3 inv;
  if (!invert(H, inv)) return;
  // pixman maps destination to source with column vectors: src = M * dst, M = transpose(inv).
  double m[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m[i][j] = inv[j][i];
  bool affine = std::fabs(m[2][0]) < 1e-12 * std::fabs(m[2][2]) && std::fabs(m[2][1]) < 1e-12 * std::fabs(m[2][2]);
  if (s.plain) {
    // On whole pixels a plain colour is filled or blended as it is; anything else reads a bitmap.
    const double k = m[2][2];
    const double a = m[0][0] / k, b = m[0][1] / k, c = m[1][0] / k, d = m[1][1] / k, tx = m[0][2] / k, ty = m[1][2] / k;
    const bool whole = affine && !pr.clipped && op == PIXMAN_OP_OVER && !wholeTarget && std::fabs(a - 1) < 1e-9 &&
                       std::fabs(d - 1) < 1e-9 && std::fabs(b) < 1e-9 && std::fabs(c) < 1e-9 &&
                       std::fabs(tx - std::round(tx)) < 1e-6 && std::fabs(ty - std::round(ty)) < 1e-6;
    if (whole) {
      const int itx = static_cast<int>(std::lround(tx)), ity = static_cast<int>(std::lround(ty));
      const Box inked = box.intersect(Box{s.cx0 - itx, s.cy0 - ity, s.cx1 - itx, s.cy1 - ity});
      if (!inked.empty()) overPlain(t.img, s, inked, itx, ity, opacity);
      return;
    }
    if (!s.materialize()) return;
  }
  if ((!affine || pr.clipped) && op == PIXMAN_OP_OVER && !wholeTarget) {
    spanComposite(t, s, inv, pr, box, opacity);
    return;
  }
  if (affine) {
    double k = m[2][2];
    for (auto& row : m)
      for (double& v : row) v /= k;
    m[2][0] = m[2][1] = 0;
    m[2][2] = 1;
  } else {
    double mx = 0;
    for (auto& row : m)
      for (double v : row) mx = std::max(mx, std::fabs(v));
    double k = 8192 / mx;
    for (auto& row : m)
      for (double& v : row) v *= k;
  }
  bool translateOnly = affine && std::fabs(m[0][0] - 1) < 1e-9 && std::fabs(m[1][1] - 1) < 1e-9 &&
                       std::fabs(m[0][1]) < 1e-9 && std::fabs(m[1][0]) < 1e-9 &&
                       std::fabs(m[0][2] - std::round(m[0][2])) < 1e-6 &&
                       std::fabs(m[1][2] - std::round(m[1][2])) < 1e-6;
  int srcX = box.x0, srcY = box.y0;
  if (translateOnly && (s.opaque || s.solidBox) && op == PIXMAN_OP_OVER) {
    int tx = static_cast<int>(std::lround(m[0][2])), ty = static_cast<int>(std::lround(m[1][2]));
    box = box.intersect(Box{s.cx0 - tx, s.cy0 - ty, s.cx1 - tx, s.cy1 - ty});
    if (box.empty()) return;
    uint32_t* dst = pixman_image_get_data(t.img);
    const int dstride = pixman_image_get_stride(t.img) / 4;
    if (opacity >= 1 && !s.uniform) {
      // An opaque surface (or opaque rectangle) on whole pixels is a plain copy of what it covers.
      const uint32_t* src = pixman_image_get_data(s.pix);
      const int sstride = pixman_image_get_stride(s.pix) / 4;
      for (int y = box.y0; y < box.y1; ++y)
        std::memcpy(dst + std::ptrdiff_t(y) * dstride + box.x0, src + std::ptrdiff_t(y + ty) * sstride + box.x0 + tx,
                    std::size_t(box.x1 - box.x0) * 4);
      return;
    }
    if (s.uniform) {
      // One colour (a flat shadow, a plain background): a fill, or the colour at the opacity
      // blended over the rectangle, without reading the surface.
      if (opacity >= 1) {
        for (int y = box.y0; y < box.y1; ++y)
          CACompositor::fill(dst + std::ptrdiff_t(y) * dstride + box.x0, std::size_t(box.x1 - box.x0), s.color);
        return;
      }
      // The colour scaled as pixman scales a source by a solid mask's 8-bit alpha.
      const uint32_t a8 = uint32_t(std::lround(std::clamp(opacity, 0.0, 1.0) * 65535)) >> 8;
      auto mul = [a8](uint32_t ch) {
        uint32_t t = ch * a8 + 0x80;
        return ((t >> 8) + t) >> 8;
      };
      pixman_color_t col{uint16_t(mul((s.color >> 16) & 0xFF) * 257), uint16_t(mul((s.color >> 8) & 0xFF) * 257),
                         uint16_t(mul(s.color & 0xFF) * 257), uint16_t(mul(s.color >> 24) * 257)};
      pixman_image_t* solid = pixman_image_create_solid_fill(&col);
      pixman_image_composite32(PIXMAN_OP_OVER, solid, nullptr, t.img, 0, 0, 0, 0, box.x0, box.y0, box.x1 - box.x0,
                               box.y1 - box.y0);
      pixman_image_unref(solid);
      return;
    }
  }
  if (translateOnly && op == PIXMAN_OP_OVER && opacity >= 1 && pixman_image_get_format(s.pix) == PIXMAN_a8r8g8b8) {
    // Only the surface's inked pixels, blended straight (a label's text over its cell, say).
    int tx = static_cast<int>(std::lround(m[0][2])), ty = static_cast<int>(std::lround(m[1][2]));
    box = box.intersect(Box{s.cx0 - tx, s.cy0 - ty, s.cx1 - tx, s.cy1 - ty});
    if (!box.empty()) overTranslated(t, s, box, box.x0 + tx, box.y0 + ty);
    return;
  }
  if (translateOnly) {
    pixman_image_set_transform(s.pix, nullptr);
    pixman_image_set_filter(s.pix, PIXMAN_FILTER_NEAREST, nullptr, 0);
    srcX = box.x0 + static_cast<int>(std::lround(m[0][2]));
    srcY = box.y0 + static_cast<int>(std::lround(m[1][2]));
  } else {
    pixman_f_transform ft;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) ft.m[i][j] = m[i][j];
    pixman_transform_t xt;
    if (!pixman_transform_from_pixman_f_transform(&xt, &ft)) return;
    pixman_image_set_transform(s.pix, &xt);
    pixman_image_set_filter(s.pix, PIXMAN_FILTER_BILINEAR, nullptr, 0);
  }
  pixman_image_t* mask = nullptr;
  // Projective sampling far outside the source can overflow pixman's fixed point and wrap
  // back into the image: the exact projected quad (or its part in front of the eye) masks it.
  bool polygonMask = (pr.clipped || !affine) && !wholeTarget;
  if (polygonMask) {
    // Only the part in front of the eye: a polygon mask.
    mask = pixman_image_create_bits(PIXMAN_a8, box.x1 - box.x0, box.y1 - box.y0, nullptr, 0);
    std::vector<pixman_triangle_t> tris;
    for (std::size_t i = 1; i + 1 < pr.polygon.size(); ++i) {
      auto fx = [&](CGPoint p) {
        return pixman_point_fixed_t{pixman_double_to_fixed(p.x - box.x0), pixman_double_to_fixed(p.y - box.y0)};
      };
      tris.push_back({fx(pr.polygon[0]), fx(pr.polygon[i]), fx(pr.polygon[i + 1])});
    }
    pixman_image_t* solid = solidAlpha(opacity);
    pixman_composite_triangles(PIXMAN_OP_ADD, solid, mask, PIXMAN_a8, 0, 0, 0, 0, static_cast<int>(tris.size()),
                               tris.data());
    pixman_image_unref(solid);
  } else if (opacity < 1) {
    mask = solidAlpha(opacity);
  }
  int maskX = polygonMask ? 0 : box.x0;
  int maskY = polygonMask ? 0 : box.y0;
  pixman_image_composite32(op, s.pix, mask, t.img, srcX, srcY, maskX, maskY, box.x0, box.y0, box.x1 - box.x0,
                           box.y1 - box.y0);

  if (mask) pixman_image_unref(mask);
  pixman_image_set_transform(s.pix, nullptr);
}

}  // namespace compositor

void CACompositor::fill(std::uint32_t* pixels, std::size_t count, std::uint32_t value) {
  if (!pixels) return;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi32(static_cast<int>(value));
  for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i*>(pixels + i), v);
#endif
  for (; i < count; ++i) pixels[i] = value;
}

}  // namespace platform
