#pragma once

// Images of parts of views rendered ahead of the frame that needs them (the halves of the pages
// a turn will show). An image is handed out only while its view's layer tree is exactly as it
// was when the image was made: the same layers in the same order, the same properties, drawn
// content and mask, nothing waiting to be drawn and no animation. Anything else is
// rendered again on the spot, so what is shown never differs from a fresh rendering.

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/graphics/Geometry.h"
#include "platform/quartz/CALayer.h"

namespace platform {
class UIView;
class UIImage;
}  // namespace platform

class LFPartImageCache {
 public:
  // The part rect of the view (its bounds space) inside a transparent border of insets, as
  // LFAnimation::renderImageFromView makes it: the kept image when still right, otherwise a
  // new rendering (not kept).
  std::shared_ptr<platform::UIImage> image(const std::shared_ptr<platform::UIView>& view, const platform::CGRect& rect,
                                           const platform::UIEdgeInsets& insets);
  // Whether a kept image of the part is still right.
  bool has(const std::shared_ptr<platform::UIView>& view, const platform::CGRect& rect,
           const platform::UIEdgeInsets& insets);
  // Renders the part and keeps it. False when the view's tree animates (its image would depend
  // on the time it is shown) or nothing could be rendered.
  bool render(const std::shared_ptr<platform::UIView>& view, const platform::CGRect& rect,
              const platform::UIEdgeInsets& insets);
  // Forgets every image that is not of one of the views.
  void keepOnly(const std::vector<std::shared_ptr<platform::UIView>>& views);
  void clear() { entries_.clear(); }
  std::size_t size() const { return entries_.size(); }
  // Kept images handed out / parts rendered on the spot by image().
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }

 private:
  // One layer of a tree in walk order (the layer, then its mask's tree, then its sublayers').
  struct LayerMark {
    std::weak_ptr<platform::CALayer> layer;
    platform::CALayerState state;
    std::uint64_t contentVersion = 0;
    std::size_t sublayers = 0;
    bool hasMask = false;
    bool needsDisplay = false;
  };
  struct Entry {
    std::weak_ptr<platform::UIView> view;
    platform::CGRect rect;
    platform::UIEdgeInsets insets;
    std::shared_ptr<platform::UIImage> image;
    std::vector<LayerMark> tree;
  };
  // The marks of the layer's tree; false when a layer animates.
  static bool markTree(const std::shared_ptr<platform::CALayer>& root, std::vector<LayerMark>& out);
  static bool sameTree(const std::shared_ptr<platform::CALayer>& root, const std::vector<LayerMark>& marks);
  Entry* find(const std::shared_ptr<platform::UIView>& view, const platform::CGRect& rect,
              const platform::UIEdgeInsets& insets);
  // The entry when its image is still right (its view laid out first, as rendering does).
  Entry* valid(const std::shared_ptr<platform::UIView>& view, const platform::CGRect& rect,
               const platform::UIEdgeInsets& insets);

  std::vector<Entry> entries_;
  std::uint64_t hits_ = 0, misses_ = 0;
};
