#include "ui/flip/LFAnimation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/dispatch/DispatchQueue.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/Screen.h"
#include "platform/graphics/UIImage.h"
#include "platform/quartz/BitmapMemory.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CATransaction.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIView.h"
#include "ui/flip/UIView+LFAnimation.h"

using namespace platform;

namespace {

int pixels(CGFloat points, CGFloat scale) { return static_cast<int>(std::ceil(points * scale - 1e-6)); }

// Bitmaps of earlier snapshots, written again once nothing else holds them: every turn takes
// four half-page snapshots (and the next turn's four may be made while it runs), and a fresh
// 1.4 MB bitmap costs more in page faults than drawing the half into it.
class BitmapPool {
 public:
  static BitmapPool& instance() {
    static BitmapPool* pool = [] {
      auto* made = new BitmapPool;
      // Once the app is quiet, bitmaps of turns long done (of screens gone) are let go; the next
      // turn's four stay.
      BitmapMemory::addQuietRelease([made] { made->trim(kTurn); });
      return made;
    }();
    return *pool;
  }
  // An image of the size that no one else holds any more (its pixels may then be rewritten),
  // or nullptr.
  // Either way one more bitmap of the size is made ready off this thread, while the pool has
  // room and none is left free: the first turns would otherwise fault fresh memory in.
  std::shared_ptr<CGImage> take(int w, int h, bool hasAlpha) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<CGImage> found;
    bool spareLeft = false;
    for (auto& img : images_)
      if (img.use_count() == 1 && fits(*img, w, h, hasAlpha)) {
        if (found) {
          spareLeft = true;
          break;
        }
        found = img;
      }
    if (!spareLeft && images_.size() + spares_ < kMax) makeSpare(w, h, hasAlpha);
    return found;
  }
  // Lets go of the bitmaps that no one else holds beyond `keep` of them.
  void trim(std::size_t keep) {
    std::vector<std::shared_ptr<CGImage>> dropped;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::size_t free = 0;
      for (auto it = images_.begin(); it != images_.end();) {
        if (it->use_count() == 1 && free++ >= keep) {
          dropped.push_back(std::move(*it));
          it = images_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  bool makingSpares() {
    std::lock_guard<std::mutex> lock(mutex_);
    return spares_ > 0;
  }
  void keep(const std::shared_ptr<CGImage>& img) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (images_.size() < kMax) {
      images_.push_back(img);
      return;
    }
    for (auto& old : images_)
      if (old.use_count() == 1) {
        old = img;
        return;
      }
  }

 private:
  static bool fits(const CGImage& img, int w, int h, bool hasAlpha) {
    return int(img.width()) == w && int(img.height()) == h && img.hasAlpha() == hasAlpha &&
           img.bytesPerRow() == std::size_t(w) * 4;
  }
  // Called with the mutex held.
  void makeSpare(int w, int h, bool hasAlpha) {
    ++spares_;
    DispatchQueue::global(DispatchQueue::Priority::Low).async([this, w, h, hasAlpha] {
      PixelBuffer pixels(std::size_t(w) * std::size_t(h) * 4);
      std::memset(pixels.data(), 0, pixels.size());
      auto img = CGImage::create(std::size_t(w), std::size_t(h), hasAlpha, std::move(pixels), std::size_t(w) * 4);
      std::lock_guard<std::mutex> lock(mutex_);
      --spares_;
      if (img && images_.size() < kMax) images_.push_back(std::move(img));
    });
  }

  static constexpr std::size_t kTurn = 4;  // half-page snapshots a turn takes
  static constexpr std::size_t kMax = 2 * kTurn;
  std::mutex mutex_;
  std::vector<std::shared_ptr<CGImage>> images_;
  std::size_t spares_ = 0;  // being made
};

// A bitmap of size points at the screen scale; `fill` premultiplied ARGB.
struct Canvas {
  int w = 0, h = 0;
  CGFloat scale = 1;
  PixelBuffer buf;
  std::shared_ptr<CGImage> reused;  // a pooled bitmap drawn into instead of buf
  std::uint32_t* px = nullptr;
  bool pooled = false;
  std::uint32_t fillValue = 0;
  // With `pool`, the bitmap comes from (and goes to) the snapshot pool; without `prefill` its
  // pixels are left for the caller to write (clearAll or clearAround).
  bool make(CGSize size, CGFloat s, std::uint32_t fill, bool pool = false, bool prefill = true) {
    fillValue = fill;
    pooled = pool;
    scale = s;
    w = pixels(size.width, s);
    h = pixels(size.height, s);
    if (w <= 0 || h <= 0 || !bitmapSizeAcceptable(std::size_t(w), std::size_t(h))) return false;
    const bool hasAlpha = (fill >> 24) != 0xFF;
    if (pooled) reused = BitmapPool::instance().take(w, h, hasAlpha);
    if (reused) {
      // Only the pool holds it: no reader is left to see the pixels change.
      px = reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(reused->bytes()));
    } else {
      buf.resize(std::size_t(w) * std::size_t(h) * 4);
      px = reinterpret_cast<std::uint32_t*>(buf.data());
    }
    if (prefill) CACompositor::fill(px, std::size_t(w) * std::size_t(h), fill);
    return true;
  }
  // The fill everywhere outside the rectangle (x, y, rw, rh).
  void clearAround(int x, int y, int rw, int rh) {
    CACompositor::fill(px, std::size_t(w) * std::size_t(y), fillValue);
    for (int row = y; row < y + rh; ++row) {
      CACompositor::fill(at(0, row), std::size_t(x), fillValue);
      CACompositor::fill(at(x + rw, row), std::size_t(w - x - rw), fillValue);
    }
    CACompositor::fill(at(0, y + rh), std::size_t(w) * std::size_t(h - y - rh), fillValue);
  }
  std::uint32_t* at(int x, int y) { return px + std::size_t(y) * std::size_t(w) + x; }
  std::shared_ptr<UIImage> image(bool opaque) {
    auto cg =
        reused ? reused : CGImage::create(std::size_t(w), std::size_t(h), !opaque, std::move(buf), std::size_t(w) * 4);
    if (cg && !reused && pooled) BitmapPool::instance().keep(cg);
    reused.reset();
    return cg ? UIImage::imageWithCGImage(cg, scale) : nullptr;
  }
};

// Blends an image's bitmap over the canvas with its top left at the pixel (x, y).
void blit(Canvas& c, const CGImage& img, int x, int y) {
  for (int row = 0; row < int(img.height()); ++row) {
    int ty = y + row;
    if (ty < 0 || ty >= c.h) continue;
    const auto* src = reinterpret_cast<const std::uint32_t*>(img.bytes() + std::size_t(row) * img.bytesPerRow());
    for (int col = 0; col < int(img.width()); ++col) {
      int tx = x + col;
      if (tx < 0 || tx >= c.w) continue;
      std::uint32_t s = img.hasAlpha() ? src[col] : (src[col] | 0xFF000000u);
      std::uint32_t a = s >> 24;
      std::uint32_t* d = c.at(tx, ty);
      if (a == 0xFF) {
        *d = s;
      } else if (a) {
        std::uint32_t ia = 255 - a, dv = *d, out = 0;
        for (int sh = 0; sh < 32; sh += 8) {
          std::uint32_t ch = ((s >> sh) & 0xFF) + (((dv >> sh) & 0xFF) * ia + 127) / 255;
          out |= std::min<std::uint32_t>(ch, 255) << sh;
        }
        *d = out;
      }
    }
  }
}

}  // namespace

std::shared_ptr<UIImage> LFAnimation::renderImageFromView(const std::shared_ptr<UIView>& view) {
  if (!view) return nullptr;
  return renderImageFromView(view, view->bounds());
}

std::shared_ptr<UIImage> LFAnimation::renderImageFromView(const std::shared_ptr<UIView>& view, const CGRect& rect) {
  return renderImageFromView(view, rect, UIEdgeInsetsZero);
}

std::shared_ptr<UIImage> LFAnimation::renderImageFromView(const std::shared_ptr<UIView>& view, const CGRect& rect,
                                                          const UIEdgeInsets& insets) {
  if (!view) return nullptr;
  CGFloat scale = UIScreen::mainScreen().scale();
  bool opaque = insets.top == 0 && insets.left == 0 && insets.bottom == 0 && insets.right == 0;
  Canvas c;
  CGSize size = CGSizeMake(rect.size.width + insets.left + insets.right, rect.size.height + insets.top + insets.bottom);
  const std::uint32_t fill = opaque ? 0xFF000000u : 0u;
  if (!c.make(size, scale, fill, true, false)) return nullptr;
  view->layoutIfNeeded();
  CATransaction::flush();
  // The drawing is clipped to the rect: composite into that part of the bitmap only, over the
  // fill (cleared there only where the view's opaque layers leave gaps).
  int x0 = std::clamp(static_cast<int>(std::lround(insets.left * scale)), 0, c.w);
  int y0 = std::clamp(static_cast<int>(std::lround(insets.top * scale)), 0, c.h);
  int w = std::max(0, std::min(pixels(rect.size.width, scale), c.w - x0));
  int h = std::max(0, std::min(pixels(rect.size.height, scale), c.h - y0));
  c.clearAround(x0, y0, w, h);
  if (w > 0 && h > 0) {
    CATransform3D toPixels = CATransform3DConcat(CATransform3DMakeTranslation(-rect.origin.x, -rect.origin.y, 0),
                                                 CATransform3DMakeScale(scale, scale, 1));
    CACompositor::composite(*view->layer(), c.at(x0, y0), w, h, c.w * 4, toPixels, scale, fill);
  }
  return c.image(opaque);
}

bool LFAnimation::isMakingSpareBitmaps() { return BitmapPool::instance().makingSpares(); }

std::shared_ptr<UIImage> LFAnimation::renderImageForAntialiasing(const std::shared_ptr<UIImage>& image) {
  return renderImageForAntialiasing(image, UIEdgeInsetsMake(1, 1, 1, 1));
}

std::shared_ptr<UIImage> LFAnimation::renderImageForAntialiasing(const std::shared_ptr<UIImage>& image,
                                                                 const UIEdgeInsets& insets) {
  if (!image || !image->CGImage()) return nullptr;
  CGFloat scale = UIScreen::mainScreen().scale();
  bool opaque = insets.top == 0 && insets.left == 0 && insets.bottom == 0 && insets.right == 0;
  CGSize s = image->size();
  Canvas c;
  if (!c.make(CGSizeMake(s.width + insets.left + insets.right, s.height + insets.top + insets.bottom), scale,
              opaque ? 0xFF000000u : 0u))
    return nullptr;
  auto cg = image->CGImage();
  if (std::fabs(image->scale() - scale) < 1e-9) {
    blit(c, *cg, static_cast<int>(std::lround(insets.left * scale)), static_cast<int>(std::lround(insets.top * scale)));
  } else {
    // Another scale: let a layer draw it resized.
    auto layer = CALayer::layer();
    CATransaction::begin();
    CATransaction::setDisableActions(true);
    layer->setBounds(CGRectMake(0, 0, s.width, s.height));
    layer->setContents(cg);
    CATransaction::commit();
    CATransform3D t = CATransform3DConcat(CATransform3DMakeTranslation(insets.left, insets.top, 0),
                                          CATransform3DMakeScale(scale, scale, 1));
    CACompositor::composite(*layer, c.at(0, 0), c.w, c.h, c.w * 4, t, scale);
  }
  return c.image(opaque);
}

std::shared_ptr<UIImage> LFAnimation::renderImage(const std::shared_ptr<UIImage>& image, CGFloat margin,
                                                  const std::shared_ptr<UIColor>& color) {
  if (!image || !image->CGImage()) return nullptr;
  CGFloat scale = UIScreen::mainScreen().scale();
  CGSize s = image->size();
  auto layer = CALayer::layer();
  auto inner = CALayer::layer();
  CATransaction::begin();
  CATransaction::setDisableActions(true);
  layer->setBounds(CGRectMake(0, 0, s.width + 2 * (margin + 1), s.height + 2 * (margin + 1)));
  auto frame = CALayer::layer();
  frame->setFrame(CGRectMake(1, 1, s.width + 2 * margin, s.height + 2 * margin));
  if (color) frame->setBackgroundColor(color->CGColor());
  layer->addSublayer(frame);
  inner->setFrame(CGRectMake(margin + 1, margin + 1, s.width, s.height));
  inner->setContents(image->CGImage());
  inner->setContentsScale(image->scale());
  layer->addSublayer(inner);
  CATransaction::commit();
  auto cg = CACompositor::imageOfLayer(*layer, scale);
  return cg ? UIImage::imageWithCGImage(cg, scale) : nullptr;
}

// ---------------------------------------------------------------- sibling order

namespace {
int indexInSuperview(const std::shared_ptr<UIView>& view, const UIView* super) {
  if (!view || !super) return -1;
  const auto& subs = super->subviews();
  for (std::size_t i = 0; i < subs.size(); ++i)
    if (subs[i] == view) return static_cast<int>(static_cast<std::int32_t>(i));
  return -1;
}
}  // namespace

bool subViewIsAboveSubView(const std::shared_ptr<UIView>& a, const std::shared_ptr<UIView>& b) {
  if (!a) return false;
  auto super = a->superview();
  return indexInSuperview(a, super.get()) > indexInSuperview(b, super.get());
}

bool subViewIsBelowSubView(const std::shared_ptr<UIView>& a, const std::shared_ptr<UIView>& b) {
  return subViewIsAboveSubView(b, a);
}

bool isAboveSiblingView(const std::shared_ptr<UIView>& self, const std::shared_ptr<UIView>& view) {
  return subViewIsAboveSubView(self, view);
}

bool isBelowSiblingView(const std::shared_ptr<UIView>& self, const std::shared_ptr<UIView>& view) {
  return subViewIsAboveSubView(view, self);
}
