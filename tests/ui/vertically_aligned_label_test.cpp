/*
 * Tests for a label that moves UILabel's text rectangle to the top, middle or bottom of its
 * bounds. The first test compares textRectForBounds with the base UILabel result for each
 * alignment, including out-of-range values. The next two draw the label and find the rows and
 * columns holding dark pixels. The last loads labels from a layout description. A label from
 * create starts in the middle, but one from a layout file starts at the top.
 */
#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UINib.h"
#include "ui/text/VerticallyAlignedLabel.h"

using namespace platform;

namespace {

// First and last rows holding ink when the label is drawn on white at scale 1.
std::optional<std::pair<int, int>> inkRows(UIView& view) {
  // The view is rendered into an opaque white image at scale 1, so pixel rows are label points.
  // The first dark row sets both ends of the pair, and later dark rows only move the second. With
  // no dark pixel the result stays nullopt.
  CGSize size = view.bounds().size;
  UIGraphicsBeginImageContextWithOptions(size, true, 1);
  auto ctx = UIGraphicsGetCurrentContext();
  ctx->setFillColor({1, 1, 1, 1});
  ctx->fillRect(CGRectMake(0, 0, size.width, size.height));
  view.layer()->renderInContext(*ctx);
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  const auto& cg = *image->CGImage();
  std::optional<std::pair<int, int>> rows;
  for (std::size_t y = 0; y < cg.height(); ++y)
    for (std::size_t x = 0; x < cg.width(); ++x)
      if (cg.pixelAt(x, y).r < 128) {
        if (!rows) rows = std::make_pair(int(y), int(y));
        rows->second = int(y);
      }
  return rows;
}

std::shared_ptr<VerticallyAlignedLabel> sampleLabel() {
  auto label = VerticallyAlignedLabel::create(CGRectMake(0, 0, 200, 100));
  label->setFont(UIFont::systemFontOfSize(17));
  label->setTextColor(UIColor::blackColor());
  label->setText("Hg 人事");
  return label;
}

TEST(VerticallyAlignedLabel, AnswersTheTextRectAtTheAlignmentsEdge) {
  auto label = sampleLabel();
  EXPECT_EQ(label->verticalAlignment(), VerticalAlignmentMiddle);
  const CGRect bounds = CGRectMake(10, 20, 200, 100);
  // Naming UILabel skips the label's own override, so this gives the unshifted rectangle that the
  // cases are measured against.
  const CGRect plain = label->UILabel::textRectForBounds(bounds, 1);
  ASSERT_GT(plain.size.height, 0);
  struct Case {
    std::int32_t alignment;
    double y;
  };
  // If the plain height were 21, the middle case would be 20 + (100 - 21) / 2 = 59.5 and the
  // bottom case 120 - 21 = 99. Only y may change: x, width and height must match the plain
  // rectangle.
  const Case cases[] = {
      {VerticalAlignmentTop, 20},
      {VerticalAlignmentMiddle, 20 + (100 - plain.size.height) * 0.5},
      {VerticalAlignmentBottom, 120 - plain.size.height},
      {5, 20 + (100 - plain.size.height) * 0.5},  // unknown values sit in the middle
      {-1, 20 + (100 - plain.size.height) * 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.alignment);
    label->setVerticalAlignment(c.alignment);
    CGRect r = label->textRectForBounds(bounds, 1);
    EXPECT_DOUBLE_EQ(r.origin.y, c.y);
    EXPECT_EQ(r.origin.x, plain.origin.x);
    EXPECT_EQ(r.size.width, plain.size.width);
    EXPECT_EQ(r.size.height, plain.size.height);
  }
}

TEST(VerticallyAlignedLabel, DrawsAtTheTopOrBottomEdgeAndRedrawsWhenTheAlignmentChanges) {
  auto label = sampleLabel();
  label->setVerticalAlignment(VerticalAlignmentTop);
  auto top = inkRows(*label);
  ASSERT_TRUE(top);
  // Top alignment puts the glyphs within the first few rows of the 100-point-high label.
  EXPECT_LT(top->first, 8);

  label->setVerticalAlignment(VerticalAlignmentBottom);  // no change of text
  auto bottom = inkRows(*label);
  ASSERT_TRUE(bottom);
  // The ink has to reach the last rows, and it must also start below row 60, so the text is moved
  // rather than stretched over the height.
  EXPECT_GT(bottom->second, 92);
  EXPECT_GT(bottom->first, 60);

  label->setVerticalAlignment(5);
  auto middle = inkRows(*label);
  ASSERT_TRUE(middle);
  // An unknown value (5) draws like middle: the centre of the ink lies within 8 rows of the
  // label's half height.
  EXPECT_NEAR((middle->first + middle->second) / 2.0, 50, 8);
}

// With top alignment the text lies within the first 30 rows, so only those are scanned. Right
// alignment within the 200-point width shows as ink near the right edge and none in the left half.
TEST(VerticallyAlignedLabel, KeepsTheHorizontalAlignmentOfItsLines) {
  auto label = sampleLabel();
  label->setVerticalAlignment(VerticalAlignmentTop);
  label->setTextAlignment(NSTextAlignment::Right);
  CGSize size = label->bounds().size;
  UIGraphicsBeginImageContextWithOptions(size, true, 1);
  auto ctx = UIGraphicsGetCurrentContext();
  ctx->setFillColor({1, 1, 1, 1});
  ctx->fillRect(CGRectMake(0, 0, size.width, size.height));
  label->layer()->renderInContext(*ctx);
  auto image = UIGraphicsGetImageFromCurrentImageContext();
  UIGraphicsEndImageContext();
  int rightmost = -1, leftmost = 1000;
  for (std::size_t y = 0; y < 30; ++y)
    for (std::size_t x = 0; x < 200; ++x)
      if (image->CGImage()->pixelAt(x, y).r < 128) {
        rightmost = std::max(rightmost, int(x));
        leftmost = std::min(leftmost, int(x));
      }
  EXPECT_GT(rightmost, 190);
  EXPECT_GT(leftmost, 100);
}

// The first entry sets no alignment and still reads back as top. The second shows that the string
// "bottom" maps to the constant.
TEST(VerticallyAlignedLabel, ALayoutFileLabelStartsAtTheTop) {
  std::string error;
  auto objects = UINib::instantiateWithText(
      R"({"objects": [{"class": "VerticallyAlignedLabel", "frame": [0, 0, 100, 40], "text": "a"},
                      {"class": "VerticallyAlignedLabel", "frame": [0, 0, 100, 40], "verticalAlignment": "bottom"}]})",
      nullptr, &error);
  ASSERT_EQ(objects.size(), 2u) << error;
  auto first = std::dynamic_pointer_cast<VerticallyAlignedLabel>(objects[0]);
  auto second = std::dynamic_pointer_cast<VerticallyAlignedLabel>(objects[1]);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->verticalAlignment(), VerticalAlignmentTop);
  EXPECT_EQ(first->text(), "a");
  EXPECT_EQ(second->verticalAlignment(), VerticalAlignmentBottom);
}

}  // namespace
