/*
 * Builds numbered pages for the flip container. picture() paints a cairo landscape and copies its
 * pixels into a platform image. Each Page lays out a title, that picture, a body paragraph and a
 * centred page number when its view loads. Pages answers the container's neighbour queries by
 * searching its list and counts every query in asked, so tests can check how often the container
 * asks.
 */
#pragma once

// Pages of text and pictures for the page-flip tests and the page-turn benchmark: a list of
// page controllers and a data source over it.

#include <cairo.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/graphics/CGImage.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UIImageView.h"
#include "platform/uikit/UILabel.h"
#include "platform/uikit/UIViewController.h"
#include "ui/flip/LFFlipViewController.h"

namespace flip_test {

// A landscape picture (sky, sun, hills) in the page's hue, at scale 2.
inline std::shared_ptr<platform::UIImage> picture(int index, double w, double h) {
  // The surface is twice the requested size, and cairo_scale below lets the drawing stay in
  // points: w=280, h=180 gives a 560x360 surface.
  int pw = int(w * 2), ph = int(h * 2);
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw, ph);
  cairo_t* cr = cairo_create(s);
  cairo_scale(cr, 2, 2);
  // Odd indexes take 0.55 and even ones 0.08, so neighbouring pages differ in sky colour and sun
  // position.
  double hue = index % 2 ? 0.55 : 0.08;
  cairo_pattern_t* sky = cairo_pattern_create_linear(0, 0, 0, h);
  cairo_pattern_add_color_stop_rgb(sky, 0, 0.25 + hue * 0.3, 0.45, 0.85 - hue * 0.4);
  cairo_pattern_add_color_stop_rgb(sky, 1, 0.95, 0.85 - hue * 0.2, 0.7);
  cairo_set_source(cr, sky);
  cairo_paint(cr);
  cairo_pattern_destroy(sky);
  cairo_set_source_rgb(cr, 1, 0.85, 0.3);
  // The sun's x is w*(0.3+0.4*hue): 0.52w for odd pages and 0.332w for even ones.
  cairo_arc(cr, w * (0.3 + 0.4 * hue), h * 0.35, h * 0.14, 0, 2 * M_PI);
  cairo_fill(cr);
  // Three hills are drawn back to front. Each later hill sits 0.1h lower with a faster sine, and
  // adding index to the phase shifts the curve on every page.
  for (int hill = 0; hill < 3; ++hill) {
    cairo_move_to(cr, 0, h);
    for (int x = 0; x <= int(w); x += 4)
      cairo_line_to(cr, x, h * (0.62 + 0.1 * hill) - std::sin(x / w * M_PI * (1.5 + hill) + index) * h * 0.12);
    cairo_line_to(cr, w, h);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0.15 + 0.1 * hill, 0.45 - 0.1 * hill + hue * 0.3, 0.2 + 0.05 * hill);
    cairo_fill(cr);
  }
  cairo_destroy(cr);
  // Flush before reading the raw data, so all cairo drawing is in the buffer.
  cairo_surface_flush(s);
  platform::PixelBuffer px(std::size_t(pw) * std::size_t(ph) * 4);
  // The copy goes row by row because cairo's stride may be wider than pw*4, while the pixel buffer
  // is packed at exactly pw*4 bytes per row.
  for (int y = 0; y < ph; ++y)
    std::memcpy(px.data() + std::size_t(y) * std::size_t(pw) * 4,
                cairo_image_surface_get_data(s) + std::size_t(y) * std::size_t(cairo_image_surface_get_stride(s)),
                std::size_t(pw) * 4);
  cairo_surface_destroy(s);
  auto cg = platform::CGImage::create(std::size_t(pw), std::size_t(ph), false, std::move(px), std::size_t(pw) * 4);
  // The scale of 2 matches the cairo_scale of 2 used while drawing.
  return platform::UIImage::imageWithCGImage(cg, 2);
}

// One page: a title, a picture, a paragraph of Chinese and English text and a page number.
class Page : public platform::UIViewController {
 public:
  explicit Page(int index) : index_(index) {}
  int index() const { return index_; }
  // Every frame comes from the view's bounds at load time. Widths are inset 20 points on each
  // side, and the page number sits 44 points above the bottom edge. The labels are placed once and
  // are not moved afterwards.
  void viewDidLoad() override {
    using namespace platform;
    auto v = view();
    CGFloat w = v->bounds().size.width;
    v->setBackgroundColor(index_ % 2 ? UIColor::colorWithRed(0.98, 0.97, 0.93, 1)
                                     : UIColor::colorWithRed(0.93, 0.96, 0.99, 1));
    auto title = UILabel::create(CGRectMake(20, 24, w - 40, 34));
    title->setFont(UIFont::boldSystemFontOfSize(24));
    title->setText("第" + std::to_string(index_ + 1) + "页 Page " + std::to_string(index_ + 1));
    title->setTextColor(UIColor::colorWithRed(0.15, 0.2, 0.35, 1));
    v->addSubview(title);
    auto image = UIImageView::create(CGRectMake(20, 70, w - 40, 180));
    // The picture is painted at the image view's own size, 40 points narrower than the page and
    // 180 high.
    image->setImage(picture(index_, w - 40, 180));
    v->addSubview(image);
    auto body = UILabel::create(CGRectMake(20, 262, w - 40, 220));
    body->setFont(UIFont::systemFontOfSize(15));
    // Zero lines lets the paragraph wrap onto as many lines as the 220-point label holds.
    body->setNumberOfLines(0);
    body->setTextColor(UIColor::colorWithRed(0.2, 0.2, 0.2, 1));
    body->setText("维安特纺织的员工可以在这里阅读公司新闻、查看每月工资单并申请证明。"
                  " Staff read company news, see their monthly pay slips and file certificate requests. "
                  "翻页时页面像纸一样翻转。 Pages turn like paper, with perspective and shadows.");
    v->addSubview(body);
    auto number = UILabel::create(CGRectMake(20, v->bounds().size.height - 44, w - 40, 24));
    number->setFont(UIFont::systemFontOfSize(13));
    number->setTextAlignment(platform::NSTextAlignment::Center);
    number->setText("— " + std::to_string(index_ + 1) + " —");
    v->addSubview(number);
  }
  std::string className() const override { return "FlipTestPage"; }

 private:
  int index_;
};

// A data source over a fixed list of pages; counts its questions.
class Pages : public LFFlipViewControllerDataSource {
 public:
  explicit Pages(int count) {
    for (int i = 0; i < count; ++i) pages.push_back(std::make_shared<Page>(i));
  }
  std::vector<std::shared_ptr<Page>> pages;
  int asked = 0;
  // Compares pointers, not contents. It returns -1 for a controller that is not in the list, which
  // makes both neighbour queries answer nullptr.
  int indexOf(const std::shared_ptr<platform::UIViewController>& c) const {
    for (std::size_t i = 0; i < pages.size(); ++i)
      if (pages[i] == c) return int(i);
    return -1;
  }
  std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerBeforeViewController(
      LFFlipViewController&, const std::shared_ptr<platform::UIViewController>& c) override {
    // Every query is counted, including those that answer nullptr.
    ++asked;
    int i = indexOf(c);
    return i > 0 ? pages[std::size_t(i - 1)] : nullptr;
  }
  std::shared_ptr<platform::UIViewController> flipViewControllerViewControllerAfterViewController(
      LFFlipViewController&, const std::shared_ptr<platform::UIViewController>& c) override {
    ++asked;
    int i = indexOf(c);
    // The last page has no next page: with 3 pages, index 2 gives 2+1, which is not below 3, so
    // the answer is nullptr. Likewise, index 0 has no previous page above.
    return i >= 0 && i + 1 < int(pages.size()) ? pages[std::size_t(i + 1)] : nullptr;
  }
};

}  // namespace flip_test
