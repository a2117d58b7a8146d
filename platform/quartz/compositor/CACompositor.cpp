// CACompositor: the tree walk with occlusion, groups, masks and the flattening of flat
// sublayers into their parent's bitmap under perspective.
#include "platform/quartz/CACompositor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "platform/dispatch/MainThread.h"
#include "platform/quartz/compositor/Blend.h"
#include "platform/quartz/compositor/Compositing.h"
#include "platform/quartz/compositor/Geometry.h"
#include "platform/quartz/compositor/LayerRaster.h"

namespace platform {

namespace compositor {

namespace {

struct Cover {
  int order;
  Box box;  // global pixels
};

struct Compositing {
  double scale = 1;
  double rootSign = 1;
  // Occlusion: the paint order of the layers drawn straight onto the root target, and the
  // opaque, axis-aligned pixel boxes their contents cover. What a later cover hides entirely
  // is not blended at all (a page under the turning halves of a page flip, say).
  std::unordered_map<const CALayer*, int> orders;
  std::vector<Cover> covers;

  int orderOf(const CALayer* layer) const {
    auto it = orders.find(layer);
    return it == orders.end() ? -1 : it->second;
  }
  // Whether the boxes of covers painted after `order` together hide b (-1: all covers).
  bool covered(const Box& b, int order) const {
    if (b.empty()) return false;
    std::vector<Box> pieces{b}, next;
    for (const Cover& c : covers) {
      if (c.order <= order) continue;
      next.clear();
      for (const Box& p : pieces) {
        Box i = p.intersect(c.box);
        if (i.empty()) {
          next.push_back(p);
          continue;
        }
        if (p.y0 < i.y0) next.push_back({p.x0, p.y0, p.x1, i.y0});
        if (i.y1 < p.y1) next.push_back({p.x0, i.y1, p.x1, p.y1});
        if (p.x0 < i.x0) next.push_back({p.x0, i.y0, i.x0, i.y1});
        if (i.x1 < p.x1) next.push_back({i.x1, i.y0, p.x1, i.y1});
      }
      pieces.swap(next);
      if (pieces.empty()) return true;
      if (pieces.size() > 64) return false;
    }
    return pieces.empty();
  }
};

// The pixels (global) that a surface fully covers when it is opaque and drawn through an
// axis-aligned scale and translation; false for anything else.
bool opaqueBox(const Surface& sf, const Mat3& H, const Box& clip, Box& out) {
  if (!sf || !sf.opaque || !(H[2][2] > 0)) return false;
  const double k = H[2][2];
  if (std::fabs(H[0][1]) > 1e-12 * k || std::fabs(H[1][0]) > 1e-12 * k || std::fabs(H[0][2]) > 1e-12 * k ||
      std::fabs(H[1][2]) > 1e-12 * k)
    return false;
  const double a = H[0][0] / k, d = H[1][1] / k, tx = H[2][0] / k, ty = H[2][1] / k;
  if (!(a > 0) || !(d > 0)) return false;
  double x0 = sf.origin.x * a + tx, x1 = (sf.origin.x + sf.w / sf.scale) * a + tx;
  double y0 = sf.origin.y * d + ty, y1 = (sf.origin.y + sf.h / sf.scale) * d + ty;
  if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(y0) || !std::isfinite(y1)) return false;
  // Pixel-exact only for a plain copy of the pixels; filtered edges are left out.
  bool exact = std::fabs(a / sf.scale - 1) < 1e-9 && std::fabs(d / sf.scale - 1) < 1e-9;
  auto aligned = [](double v) { return std::fabs(v - std::round(v)) < 1e-6; };
  double m = exact && aligned(x0) && aligned(y0) ? 0 : 1;
  Box b{static_cast<int>(std::ceil(x0 - 1e-6 + m)), static_cast<int>(std::ceil(y0 - 1e-6 + m)),
        static_cast<int>(std::floor(x1 + 1e-6 - m)), static_cast<int>(std::floor(y1 + 1e-6 - m))};
  out = b.intersect(clip);
  return !out.empty();
}

// The global pixel box a surface would be blended into (empty when nothing of it shows).
Box surfaceBox(const Surface& sf, const CATransform3D& world, const Box& clip) {
  if (!sf || sf.blank()) return {};
  Mat3 toLayer{{{1 / sf.scale, 0, 0}, {0, 1 / sf.scale, 0}, {sf.origin.x, sf.origin.y, 1}}};
  Projected pr =
      project(mul(toLayer, planeHomography(world)), CGRectMake(sf.cx0, sf.cy0, sf.cx1 - sf.cx0, sf.cy1 - sf.cy0), clip);
  return pr.visible ? pr.box.intersect(clip) : Box{};
}

// A layer still to be drawn that shows nothing inside the clip: no sublayers or mask, no
// shadow, and what it will draw stays within its bounds, which lie outside the clip. It is
// drawn when it comes into view (a column taller than its scroll view, say).
bool offClipUndrawn(CALayer& layer, const CATransform3D& world, const Box& clip) {
  if (!layer.needsDisplay() || !CARenderer::subs(layer).empty() || CARenderer::mask(layer)) return false;
  const CALayerState s = layer.presentationState();
  if (s.shadowColor && s.shadowOpacity > 0) return false;
  if (!s.masksToBounds && s.contentsGravity != kCAGravityResize) return false;
  return !project(planeHomography(world), s.bounds, clip).visible;
}

void drawLayer(Compositing& cx, CALayer& layer, const CATransform3D& world, Target& t, int depth);

std::vector<std::shared_ptr<CALayer>> sortedSublayers(CALayer& layer) {
  auto subs = CARenderer::subs(layer);
  std::stable_sort(subs.begin(), subs.end(),
                   [](const auto& a, const auto& b) { return a->modelState().zPosition < b->modelState().zPosition; });
  return subs;
}

bool isGroup(const CALayer& layer, const CALayerState& s, const CALayerRenderCache& c) {
  const auto& subs = CARenderer::subs(layer);
  bool hasSubs = std::any_of(subs.begin(), subs.end(), [](const auto& l) { return !l->isHidden(); });
  return (s.opacity < 1 && hasSubs) || (CARenderer::mask(layer) != nullptr) ||
         (s.masksToBounds && (hasSubs || c.shadow));
}

// A layer that masks to its bounds only to cut its sublayers off at a pixel-aligned rectangle
// is drawn straight into the target, clipped to that rectangle, instead of as a group in a
// bitmap of its own: no rounded corners, mask or shadow, not faded, its bounds on whole pixels
// through a scale and translation, and its own opaque content filling them. Then every pixel
// of the rectangle starts from that content either way, so both give the same pixels (a
// scroll view or table over its rows, say). out: the rectangle within clip.
bool clipsOnly(const CALayer& layer, const CALayerState& s, const CALayerRenderCache& c, const Mat3& H, const Box& clip,
               Box& out) {
  if (!s.masksToBounds || CARenderer::mask(layer) || c.shadow || s.opacity < 1 || s.cornerRadius > 0) return false;
  Box covered;
  if (!opaqueBox(c.content, H, clip, covered)) return false;
  const double k = H[2][2];
  const double a = H[0][0] / k, d = H[1][1] / k, tx = H[2][0] / k, ty = H[2][1] / k;
  const double x0 = s.bounds.origin.x * a + tx, x1 = (s.bounds.origin.x + s.bounds.size.width) * a + tx;
  const double y0 = s.bounds.origin.y * d + ty, y1 = (s.bounds.origin.y + s.bounds.size.height) * d + ty;
  auto whole = [](double v) { return std::fabs(v - std::round(v)) < 1e-6 && std::fabs(v) < 1e9; };
  if (!whole(x0) || !whole(x1) || !whole(y0) || !whole(y1)) return false;
  Box bounds{static_cast<int>(std::lround(x0)), static_cast<int>(std::lround(y0)), static_cast<int>(std::lround(x1)),
             static_cast<int>(std::lround(y1))};
  bounds = bounds.intersect(clip);
  if (bounds.empty() || covered.x0 != bounds.x0 || covered.y0 != bounds.y0 || covered.x1 != bounds.x1 ||
      covered.y1 != bounds.y1)
    return false;
  out = bounds;
  return true;
}

// The occlusion pass: visits the tree in paint order as drawLayer does, numbering the layers
// drawn straight onto the root target and noting the opaque boxes of their contents.
void collectCovers(Compositing& cx, CALayer& layer, const CATransform3D& world, const Box& clip, int depth, bool direct,
                   int& counter) {
  if (depth > 512) return;
  if (offClipUndrawn(layer, world, clip)) return;
  // A hidden layer is drawn once it shows.
  CALayerState s = layer.presentationState();
  if (s.hidden || !(s.opacity > 0.001)) return;
  if (layer.needsDisplay()) {
    layer.displayIfNeeded();
    s = layer.presentationState();
  }
  Mat3 H = planeHomography(world);
  if (!s.doubleSided && det(H) * cx.rootSign < 0) return;
  int order = counter++;
  CALayerRenderCache& c = CARenderer::cache(layer, s, cx.scale);
  bool group = isGroup(layer, s, c);
  Box inner = clip;
  if (group && clipsOnly(layer, s, c, H, clip, inner)) group = false;
  if (direct) {
    cx.orders.emplace(&layer, order);
    Box b;
    if (!group && s.opacity >= 1 && c.content) {
      if (opaqueBox(c.content, H, clip, b)) cx.covers.push_back({order, b});
    }
  }
  const auto& subs = CARenderer::subs(layer);
  if (subs.empty()) return;
  auto sorted = sortedSublayers(layer);
  CATransform3D space = sublayerSpace(s);
  for (const auto& sub : sorted) {
    CALayerState cs = sub->presentationState();
    CATransform3D childWorld = CATransform3DConcat(flatten(CATransform3DConcat(localTransform(cs), space)), world);
    collectCovers(cx, *sub, childWorld, inner, depth + 1, direct && !group, counter);
  }
}

// Under perspective every layer costs a projective pass over its whole area. Sublayers that
// lie flat on their parent (a plain whole-pixel offset, nothing of their own below them: a
// gradient shadow on a turning page) are blended into a copy of the parent's content with a
// cheap 2-D blend instead, and the parent is then projected once. Returns how many of the
// sorted sublayers were taken (the leading ones only, so the order stays right).
std::size_t mergeFlatSublayers(Compositing& cx, const CALayerState& s, CALayerRenderCache& c,
                               const std::vector<std::shared_ptr<CALayer>>& subs, bool& blended) {
  blended = false;
  if (!c.content || s.opacity < 1 || subs.empty()) return 0;
  CATransform3D space = sublayerSpace(s);
  std::size_t taken = 0;
  bool copied = false;
  for (const auto& sub : subs) {
    if (!CARenderer::subs(*sub).empty() || CARenderer::mask(*sub)) break;
    CALayerState cs = sub->presentationState();
    if (!cs.hidden && cs.opacity > 0.001) {
      if (sub->needsDisplay()) {
        sub->displayIfNeeded();
        cs = sub->presentationState();
      }
      if (!cs.doubleSided || (cs.shadowOpacity > 0 && cs.shadowColor) || cs.borderWidth > 0) break;
      CATransform3D m = CATransform3DConcat(localTransform(cs), space);
      if (!CATransform3DIsAffine(m) || m.m11 != 1 || m.m22 != 1 || m.m12 != 0 || m.m21 != 0) break;
      CALayerRenderCache& k = CARenderer::cache(*sub, cs, cx.scale);
      if (k.content && !k.content.blank()) {
        const Surface& ks = k.content;
        if (ks.scale != c.content.scale) break;
        double ox = (ks.origin.x + m.m41 - c.content.origin.x) * ks.scale;
        double oy = (ks.origin.y + m.m42 - c.content.origin.y) * ks.scale;
        long ix = std::lround(ox), iy = std::lround(oy);
        if (std::fabs(ox - double(ix)) > 1e-6 || std::fabs(oy - double(iy)) > 1e-6 || ix < 0 || iy < 0 ||
            ix + ks.w > c.content.w || iy + ks.h > c.content.h)
          break;
        if (!copied) {
          if (!c.merged && c.content.w * c.content.h >= 256 * 256)
            ScratchSurfaces::instance().take(c.content.w, c.content.h, c.merged);
          if (!c.merged.copyFrom(c.content)) break;
          copied = true;
        }
        if (ks.plain) {
          overPlain(c.merged.pix, ks, Box{int(ix) + ks.cx0, int(iy) + ks.cy0, int(ix) + ks.cx1, int(iy) + ks.cy1},
                    -int(ix), -int(iy), cs.opacity);
        } else {
          pixman_image_t* op = cs.opacity < 1 ? solidAlpha(cs.opacity) : nullptr;
          pixman_image_composite32(PIXMAN_OP_OVER, ks.pix, op, c.merged.pix, ks.cx0, ks.cy0, ks.cx0, ks.cy0,
                                   int(ix) + ks.cx0, int(iy) + ks.cy0, ks.cx1 - ks.cx0, ks.cy1 - ks.cy0);
          if (op) pixman_image_unref(op);
        }
        c.merged.uniform = false;
        c.merged.solidBox = false;
        c.merged.cx0 = std::min(c.merged.cx0, int(ix) + ks.cx0);
        c.merged.cy0 = std::min(c.merged.cy0, int(iy) + ks.cy0);
        c.merged.cx1 = std::max(c.merged.cx1, int(ix) + ks.cx1);
        c.merged.cy1 = std::max(c.merged.cy1, int(iy) + ks.cy1);
      }
    }
    CARenderer::markOnScreen(*sub);
    ++taken;
  }
  // Only invisible or empty sublayers taken: the content itself serves.
  blended = copied;
  return taken;
}

void drawSublayers(Compositing& cx, CALayer& layer, const CALayerState& s, const CATransform3D& world, Target& t,
                   int depth, const std::vector<std::shared_ptr<CALayer>>* sorted = nullptr, std::size_t skip = 0) {
  std::vector<std::shared_ptr<CALayer>> own;
  if (!sorted) {
    own = sortedSublayers(layer);
    sorted = &own;
  }
  const auto& subs = *sorted;
  if (subs.size() <= skip) return;
  CATransform3D space = sublayerSpace(s);
  for (std::size_t i = skip; i < subs.size(); ++i) {
    const auto& sub = subs[i];
    CALayerState cs = sub->presentationState();
    CATransform3D childWorld = CATransform3DConcat(flatten(CATransform3DConcat(localTransform(cs), space)), world);
    drawLayer(cx, *sub, childWorld, t, depth + 1);
  }
}

void drawLayer(Compositing& cx, CALayer& layer, const CATransform3D& world, Target& t, int depth) {
  if (depth > 512) return;
  CARenderer::markOnScreen(layer);
  if (offClipUndrawn(layer, world, t.clip)) return;
  CALayerState s = layer.presentationState();
  if (s.hidden || !(s.opacity > 0.001)) return;
  if (layer.needsDisplay()) {
    layer.displayIfNeeded();
    s = layer.presentationState();
  }
  Mat3 H = planeHomography(world);
  if (!s.doubleSided && det(H) * cx.rootSign < 0) return;
  CALayerRenderCache& c = CARenderer::cache(layer, s, cx.scale);
  const auto& subs = CARenderer::subs(layer);
  const auto& mask = CARenderer::mask(layer);
  bool hasSubs = std::any_of(subs.begin(), subs.end(), [](const auto& l) { return !l->isHidden(); });
  bool group = (s.opacity < 1 && hasSubs) || (mask != nullptr) || (s.masksToBounds && (hasSubs || c.shadow));
  Target into = t;  // clipped to the bounds for a layer that only clips its sublayers
  if (group && clipsOnly(layer, s, c, H, t.clip, into.clip)) group = false;
  if (!group) {
    // Surfaces that opaque layers painted later hide entirely are skipped.
    const int order = into.ox == 0 && into.oy == 0 ? cx.orderOf(&layer) : -1;
    auto hidden = [&](const Surface& sf) { return order >= 0 && cx.covered(surfaceBox(sf, world, into.clip), order); };
    if (c.shadow && !hidden(c.shadow)) drawSurface(into, c.shadow, world, s.opacity);
    std::size_t merged = 0;
    bool blended = false;
    std::vector<std::shared_ptr<CALayer>> sorted;
    if (hasSubs && c.content && std::fabs(H[0][2]) + std::fabs(H[1][2]) > 0) {
      sorted = sortedSublayers(layer);
      merged = mergeFlatSublayers(cx, s, c, sorted, blended);
    }
    const Surface& own = blended ? c.merged : c.content;
    if (!hidden(own)) drawSurface(into, own, world, s.opacity);
    drawSublayers(cx, layer, s, world, into, depth, sorted.empty() ? nullptr : &sorted, merged);
    drawSurface(into, c.border, world, s.opacity);
    return;
  }
  Box box = t.clip;
  if (s.masksToBounds || mask) {
    Projected pr = project(H, s.bounds, t.clip);
    if (!pr.visible) return;
    if (s.masksToBounds) box = box.intersect(pr.box);
  }
  if (box.empty()) return;
  int w = box.x1 - box.x0, h = box.y1 - box.y0;
  Target off;
  off.img = createPixmanBits(PIXMAN_a8r8g8b8, w, h);
  if (!off.img) return;
  off.ox = box.x0;
  off.oy = box.y0;
  off.w = w;
  off.h = h;
  off.clip = box;
  // The shadow is part of the group: masks and masksToBounds clip it, as on the platform.
  if (c.shadow) drawSurface(off, c.shadow, world, 1);
  drawSurface(off, c.content, world, 1);
  drawSublayers(cx, layer, s, world, off, depth);
  drawSurface(off, c.border, world, 1);
  if (s.masksToBounds && c.shape) drawSurface(off, c.shape, world, 1, PIXMAN_OP_IN_REVERSE, true);
  if (mask) {
    Target m;
    m.img = createPixmanBits(PIXMAN_a8r8g8b8, w, h);
    m.ox = box.x0;
    m.oy = box.y0;
    m.w = w;
    m.h = h;
    m.clip = box;
    CALayerState ms = mask->presentationState();
    drawLayer(cx, *mask, CATransform3DConcat(flatten(localTransform(ms)), world), m, depth + 1);
    pixman_image_composite32(PIXMAN_OP_IN_REVERSE, m.img, nullptr, off.img, 0, 0, 0, 0, 0, 0, w, h);
    pixman_image_unref(m.img);
  }
  pixman_image_t* op = s.opacity < 1 ? solidAlpha(s.opacity) : nullptr;
  pixman_image_composite32(PIXMAN_OP_OVER, off.img, op, t.img, 0, 0, 0, 0, box.x0 - t.ox, box.y0 - t.oy, w, h);
  if (op) pixman_image_unref(op);
  pixman_image_unref(off.img);
}

}  // namespace

// Composites over the pixels, or over `clear` (premultiplied) where the tree's opaque layers
// do not cover them all.
void compositeInto(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                   const CATransform3D& rootToTarget, double rasterScale, const std::uint32_t* clear) {
  if (!pixels || width <= 0 || height <= 0 || stride < width * 4) return;
  auto clearAll = [&] {
    if (*clear == 0 && stride == width * 4) {
      std::memset(pixels, 0, std::size_t(stride) * std::size_t(height));
      return;
    }
    // Row by row: the pixels may be a part of a larger bitmap.
    for (int y = 0; y < height; ++y) {
      auto* row = reinterpret_cast<std::uint32_t*>(reinterpret_cast<unsigned char*>(pixels) + std::size_t(y) * stride);
      CACompositor::fill(row, std::size_t(width), *clear);
    }
  };
  Target t;
  t.img = pixman_image_create_bits(PIXMAN_a8r8g8b8, width, height, pixels, stride);
  if (!t.img) {
    if (clear) clearAll();
    return;
  }
  t.w = width;
  t.h = height;
  t.clip = {0, 0, width, height};
  Compositing cx;
  cx.scale = rasterScale > 0 && std::isfinite(rasterScale) ? rasterScale : 1;
  cx.rootSign = det(planeHomography(rootToTarget)) < 0 ? -1 : 1;
  int counter = 0;
  collectCovers(cx, root, rootToTarget, t.clip, 0, true, counter);
  if (clear && !cx.covered(t.clip, -1)) clearAll();
  drawLayer(cx, root, rootToTarget, t, 0);
  pixman_image_unref(t.img);
}

}  // namespace compositor

namespace {
void letGoOfRasters(const CALayer& layer, bool hidden, int depth) {
  if (depth > 512) return;
  if (!hidden) {
    const CALayerState s = layer.presentationState();
    hidden = s.hidden || !(s.opacity > 0.001);
  }
  if (hidden) CARenderer::dropCache(layer);
  else if (CALayerRenderCache* c = CARenderer::cacheOf(layer)) c->content.dropPlainBitmap();
  if (const auto& mask = CARenderer::mask(layer)) letGoOfRasters(*mask, hidden, depth + 1);
  for (const auto& sub : CARenderer::subs(layer)) letGoOfRasters(*sub, hidden, depth + 1);
}
}  // namespace

void CACompositor::releaseRasters(CALayer& root) {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  letGoOfRasters(root, false, 0);
}

void CACompositor::prepareBlendBitmap(int width, int height) {
  compositor::ScratchSurfaces::instance().prepare(width, height);
}

void CACompositor::composite(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                             const CATransform3D& rootToTarget, double rasterScale) {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  compositor::compositeInto(root, pixels, width, height, stride, rootToTarget, rasterScale, nullptr);
}

void CACompositor::composite(CALayer& root, std::uint32_t* pixels, int width, int height, int stride,
                             const CATransform3D& rootToTarget, double rasterScale, std::uint32_t clear) {
  TOLLIVANCE_EXPECTS_MAIN_THREAD();
  compositor::compositeInto(root, pixels, width, height, stride, rootToTarget, rasterScale, &clear);
}

}  // namespace platform
