#pragma once

// Stacking order of sibling views.

#include <memory>

namespace platform {
class UIView;
}

// Whether a lies above b among a's superview's subviews (a view not found there counts as -1).
bool subViewIsAboveSubView(const std::shared_ptr<platform::UIView>& a, const std::shared_ptr<platform::UIView>& b);
bool subViewIsBelowSubView(const std::shared_ptr<platform::UIView>& a, const std::shared_ptr<platform::UIView>& b);
// The receiver self against a sibling view.
bool isAboveSiblingView(const std::shared_ptr<platform::UIView>& self, const std::shared_ptr<platform::UIView>& view);
bool isBelowSiblingView(const std::shared_ptr<platform::UIView>& self, const std::shared_ptr<platform::UIView>& view);
