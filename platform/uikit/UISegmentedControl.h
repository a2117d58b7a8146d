/*
 * Declares a segmented control whose selection is a signed index, with -1 meaning none. Appearance
 * is looked up in maps keyed by control state (and metrics), so each combination of states needs
 * its own entry.
 */
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Value.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIControl.h"

namespace platform {

// Returned by selectedSegmentIndex when nothing is selected, and stored when a selection is
// cleared or set out of range.
inline constexpr long UISegmentedControlNoSegment = -1;

// Stored as an int in the appearance map keys.
enum class UIBarMetrics : int { Default = 0, LandscapePhone = 1 };

// Segments of equal width with titles (or images); a tap selects one and sends value-changed
// (a momentary control selects nothing lasting). Background and divider images and title
// attributes ("NSFont" a UIFont, "NSColor" a UIColor) per state.
class UISegmentedControl : public UIControl {
 public:
  explicit UISegmentedControl(const std::vector<std::string>& titles = {});

  std::size_t numberOfSegments() const { return segments_.size(); }
  void insertSegmentWithTitle(const std::string& title, std::size_t index, bool animated = false);
  void insertSegmentWithImage(std::shared_ptr<UIImage> image, std::size_t index, bool animated = false);
  void removeSegmentAtIndex(std::size_t index, bool animated = false);
  void removeAllSegments();
  void setTitle(const std::string& title, std::size_t segment);
  std::string titleForSegmentAtIndex(std::size_t segment) const;
  void setImage(std::shared_ptr<UIImage> image, std::size_t segment);
  std::shared_ptr<UIImage> imageForSegmentAtIndex(std::size_t segment) const;
  void setEnabledForSegmentAtIndex(bool enabled, std::size_t segment);
  bool isEnabledForSegmentAtIndex(std::size_t segment) const;

  // Either -1 or a valid index: every setter and removal in the implementation keeps it in range.
  long selectedSegmentIndex() const { return selected_; }
  // Out of range: no segment.
  void setSelectedSegmentIndex(long index);
  bool isMomentary() const { return momentary_; }
  void setMomentary(bool m) { momentary_ = m; }

  void setBackgroundImage(std::shared_ptr<UIImage> image, UIControlState state,
                          UIBarMetrics metrics = UIBarMetrics::Default);
  std::shared_ptr<UIImage> backgroundImageForState(UIControlState state,
                                                   UIBarMetrics metrics = UIBarMetrics::Default) const;
  void setDividerImage(std::shared_ptr<UIImage> image, UIControlState left, UIControlState right,
                       UIBarMetrics metrics = UIBarMetrics::Default);
  std::shared_ptr<UIImage> dividerImageForLeftSegmentState(UIControlState left, UIControlState right,
                                                           UIBarMetrics metrics = UIBarMetrics::Default) const;
  void setTitleTextAttributes(const Dictionary& attributes, UIControlState state);
  Dictionary titleTextAttributesForState(UIControlState state) const;

  // The segment under a point of the control's space, or -1.
  long segmentAtPoint(CGPoint point) const;
  void endTrackingWithTouch(UITouch& touch, UIEvent* event) override;
  void drawRect(const CGRect& rect) override;
  bool setLayoutValue(const std::string& key, const Value& value) override;
  std::string className() const override { return "UISegmentedControl"; }

 private:
  // One slot: an image, when present, is drawn instead of the title.
  struct Segment {
    std::string title;
    std::shared_ptr<UIImage> image;
    bool enabled = true;
  };
  std::vector<Segment> segments_;
  long selected_ = UISegmentedControlNoSegment;
  bool momentary_ = false;
  // Background images keyed by the exact state bits plus the metrics as an int.
  std::map<std::pair<UIControlState, int>, std::shared_ptr<UIImage>> backgrounds_;
  // Divider images keyed by the left segment's state, the right segment's state and the metrics.
  std::map<std::tuple<UIControlState, UIControlState, int>, std::shared_ptr<UIImage>> dividers_;
  // Title attributes per exact state; a selected segment with no entry uses the Normal entry.
  std::map<UIControlState, Dictionary> titleAttributes_;
};

}  // namespace platform
