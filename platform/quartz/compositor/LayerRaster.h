#pragma once

// A layer's own content rasterised once and cached on the layer until its state changes: the
// background, contents image, shape or gradient (through Cairo), the border, the clip shape and
// the shadow, at one raster scale. A contents bitmap that fills the bounds pixel for pixel is
// used without a copy; rasters that follow from the state alone are shared between layers of
// the same state. CARenderer is the compositor's window onto the layer's private tree and
// cache. Main thread only.

#include <cairo.h>

#include <memory>
#include <mutex>
#include <vector>

#include "platform/quartz/CALayer.h"
#include "platform/quartz/compositor/Surface.h"

namespace platform {

namespace compositor {

// Whether two states rasterise to the same own content (same shadow).
bool sameContent(const CALayerState& a, const CALayerState& b);
bool sameShadow(const CALayerState& a, const CALayerState& b);
// A rectangle with rounded corners (a plain one for radius 0) as Cairo's current path.
void roundedRectPath(cairo_t* cr, const CGRect& r, double radius);

// Bitmaps for a layer's content with its flat sublayers blended in, handed on from layers
// that are gone: each page turn makes new page layers, and a fresh bitmap of a page costs more
// in page faults than the blend itself.
class ScratchSurfaces {
 public:
  static ScratchSurfaces& instance() {
    static ScratchSurfaces* pool = new ScratchSurfaces;
    return *pool;
  }
  void give(Surface&& sf) {
    if (!sf.cs) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() >= kMax) free_.erase(free_.begin());
    free_.push_back(std::move(sf));
  }
  // Has a bitmap of w x h pixels made and touched off this thread for a later take(): the
  // process's first blends would otherwise fault fresh memory in on the main thread. Makes at
  // most kMax in all (later ones come from layers that are gone).
  void prepare(int w, int h);
  // Whether a prepared bitmap is still being made (tests).
  bool preparing() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_ > 0;
  }
  // A bitmap of w x h pixels into `out`, if one is kept.
  bool take(int w, int h, Surface& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->w == w && it->h == h) {
        out = std::move(*it);
        free_.erase(it);
        return true;
      }
    return false;
  }

 private:
  static constexpr std::size_t kMax = 2;
  std::mutex mutex_;
  std::vector<Surface> free_;
  std::size_t prepared_ = 0, pending_ = 0;
};

}  // namespace compositor

struct CALayerRenderCache {
  ~CALayerRenderCache() { compositor::ScratchSurfaces::instance().give(std::move(merged)); }
  CALayerState key;
  double scale = 0;
  bool valid = false;
  bool shadowValid = false;
  compositor::Surface content, border, shadow, shape;
  compositor::Surface merged;  // content with flat sublayers blended in, rebuilt per frame (see drawLayer)
};

class CARenderer {
 public:
  static CALayerRenderCache& cache(const CALayer& layer, const CALayerState& s, double scale);
  static const std::vector<std::shared_ptr<CALayer>>& subs(const CALayer& l) { return l.sublayers_; }
  static const std::shared_ptr<CALayer>& mask(const CALayer& l) { return l.mask_; }
  static void markOnScreen(CALayer& l) { l.onScreen_ = true; }
  static void dropCache(const CALayer& l) { l.renderCache_.reset(); }
  static CALayerRenderCache* cacheOf(const CALayer& l) { return l.renderCache_.get(); }
};

}  // namespace platform
