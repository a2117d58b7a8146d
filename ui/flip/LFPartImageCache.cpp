#include "ui/flip/LFPartImageCache.h"

#include <algorithm>

#include "platform/graphics/UIImage.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIView.h"
#include "ui/flip/LFAnimation.h"

using namespace platform;

namespace {

bool sameInsets(const UIEdgeInsets& a, const UIEdgeInsets& b) { return a == b; }

// Pre-order walk: the layer, its mask's tree, then its sublayers' trees. The visitor answers
// false to stop the walk.
template <class Visit>
bool walk(const std::shared_ptr<CALayer>& layer, Visit&& visit, int depth = 0) {
  if (depth > 512 || !visit(layer)) return false;
  if (const auto& mask = layer->mask())
    if (!walk(mask, visit, depth + 1)) return false;
  for (const auto& sub : layer->sublayers())
    if (!walk(sub, visit, depth + 1)) return false;
  return true;
}

}  // namespace

bool LFPartImageCache::markTree(const std::shared_ptr<CALayer>& root, std::vector<LayerMark>& out) {
  out.clear();
  return walk(root, [&](const std::shared_ptr<CALayer>& layer) {
    if (!layer->animationEntries().empty()) return false;
    out.push_back(LayerMark{layer, layer->modelState(), layer->contentVersion(), layer->sublayers().size(),
                            layer->mask() != nullptr, layer->needsDisplay()});
    if (layer->needsDisplay()) out.back().state.contents = nullptr;
    return true;
  });
}

bool LFPartImageCache::sameTree(const std::shared_ptr<CALayer>& root, const std::vector<LayerMark>& marks) {
  std::size_t i = 0;
  bool same = walk(root, [&](const std::shared_ptr<CALayer>& layer) {
    if (i >= marks.size()) return false;
    const LayerMark& m = marks[i++];
    // A layer left undrawn by the rendering showed nothing in the part (drawing skips only
    // layers outside it, hidden or transparent): drawing it since changes nothing there, while
    // its properties must still match.
    if (m.layer.lock() != layer || !layer->animationEntries().empty() || m.sublayers != layer->sublayers().size() ||
        m.hasMask != (layer->mask() != nullptr))
      return false;
    if (!m.needsDisplay)
      return m.contentVersion == layer->contentVersion() && !layer->needsDisplay() && m.state == layer->modelState();
    CALayerState now = layer->modelState();
    now.contents = nullptr;  // what drawing it gave (kept without contents when marked)
    return m.state == now;
  });
  return same && i == marks.size();
}

LFPartImageCache::Entry* LFPartImageCache::find(const std::shared_ptr<UIView>& view, const CGRect& rect,
                                                const UIEdgeInsets& insets) {
  for (auto& e : entries_)
    if (e.view.lock() == view && e.rect == rect && sameInsets(e.insets, insets)) return &e;
  return nullptr;
}

LFPartImageCache::Entry* LFPartImageCache::valid(const std::shared_ptr<UIView>& view, const CGRect& rect,
                                                 const UIEdgeInsets& insets) {
  if (!view) return nullptr;
  Entry* e = find(view, rect, insets);
  if (!e) return nullptr;
  // Rendering lays the view out first; a layout still due could change the tree.
  view->layoutIfNeeded();
  CATransaction::flush();
  return sameTree(view->layer(), e->tree) ? e : nullptr;
}

bool LFPartImageCache::has(const std::shared_ptr<UIView>& view, const CGRect& rect, const UIEdgeInsets& insets) {
  return valid(view, rect, insets) != nullptr;
}

std::shared_ptr<UIImage> LFPartImageCache::image(const std::shared_ptr<UIView>& view, const CGRect& rect,
                                                 const UIEdgeInsets& insets) {
  if (Entry* e = valid(view, rect, insets)) {
    ++hits_;
    return e->image;
  }
  ++misses_;
  return LFAnimation::renderImageFromView(view, rect, insets);
}

bool LFPartImageCache::render(const std::shared_ptr<UIView>& view, const CGRect& rect, const UIEdgeInsets& insets) {
  if (!view) return false;
  auto image = LFAnimation::renderImageFromView(view, rect, insets);
  std::vector<LayerMark> tree;
  // Marked after rendering: drawing the layers it shows is part of making the image.
  if (!image || !markTree(view->layer(), tree)) {
    if (Entry* e = find(view, rect, insets)) entries_.erase(entries_.begin() + (e - entries_.data()));
    return false;
  }
  // A part inside an edge turns: its layer blends its shadow into a copy of it.
  if (insets.top != 0 || insets.left != 0 || insets.bottom != 0 || insets.right != 0)
    if (auto cg = image->CGImage()) CACompositor::prepareBlendBitmap(int(cg->width()), int(cg->height()));
  Entry* e = find(view, rect, insets);
  if (!e) {
    entries_.push_back(Entry{view, rect, insets, nullptr, {}});
    e = &entries_.back();
  }
  e->image = std::move(image);
  e->tree = std::move(tree);
  return true;
}

void LFPartImageCache::keepOnly(const std::vector<std::shared_ptr<UIView>>& views) {
  std::erase_if(entries_, [&](const Entry& e) {
    auto v = e.view.lock();
    return !v || std::find(views.begin(), views.end(), v) == views.end();
  });
}
