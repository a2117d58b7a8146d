// The article detail: the column of blocks, the masks, links, the full-screen viewer and likes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "Datastore/Elements/JsonObjectElement.h"
#include "app/services/UserManager.h"
#include "platform/graphics/CGImage.h"
#include "platform/uikit/UIHost.h"
#include "platform/uikit/UIWebView.h"
#include "tests/app/screens/NewsFixture.h"
#include "ui/hud/ProgressOverlay.h"
#include "ui/images/FSFullscreenImageViewController.h"

using namespace platform;

namespace app_test {

// Fixture for the article detail screen: it seeds article 900 with a fixed mix of blocks and adds
// helpers that fetch an article, show it on the stack and pick out its inline pictures. Later
// tests depend on exactly these rows, for example three pictures in the column (cover, image 1,
// image 3) and the tags 0, 1, 3.
class DetailTest : public NewsTest {
 protected:
  void SetUp() override {
    NewsTest::SetUp();
    const std::string o = service->origin();
    // An article with every kind of block, newest block first.
    sql("INSERT INTO articles VALUES ('900', 0, 1, 1, '全部内容块的文章', '宣传部', NULL, '" + o +
        "/images/articles/4.png', '2026-04-01 09:00:00', '2026-04-01 09:00:00')");
    // Eight blocks: text with a web address, an image with an address, an image with a NULL
    // address, a video with an http page, a video with a javascript: address, a 'quote' block,
    // another image and a closing text. Only six of them, plus the cover, end up as views in the
    // column.
    sql("INSERT INTO article_contents VALUES "
        "(9001, 0, 9, 1, 'text', NULL, '第一段文字，详情见 http://example.com/news 。', NULL, '900'),"
        "(9002, 0, 8, 2, 'image', '" +
        o +
        "/images/articles/4-2.png', NULL, NULL, '900'),"
        "(9003, 0, 7, 3, 'image', NULL, NULL, NULL, '900'),"
        "(9004, 0, 6, 4, 'video', NULL, NULL, '" +
        o +
        "/images/video.html', '900'),"
        "(9005, 0, 5, 5, 'video', NULL, NULL, 'javascript:alert(1)', '900'),"
        "(9006, 0, 4, 6, 'quote', NULL, 'not shown', NULL, '900'),"
        "(9007, 0, 3, 7, 'image', '" +
        o +
        "/images/articles/5-2.png', NULL, NULL, '900'),"
        "(9008, 0, 2, 8, 'text', NULL, 'The last paragraph.', NULL, '900')");
  }
  // Runs the detail request for the id and returns the first element of the answer, or nullptr
  // when the outcome carries no array or an empty one.
  std::shared_ptr<ObjectElement> article(const std::string& id) {
    Outcome o = run([&](auto s, auto f) {
      DataManager::sharedInstance().getArticleDetailForArticle(
          JsonObjectElement::elementWithDictionary(Dictionary{{"articleId", Value(id)}}), s, f);
    });
    return o.array() && o.array()->count() ? o.array()->valueAtIndex(0)->asObjectElement() : nullptr;
  }
  // The article and its like record (null unless given) are set on the controller before it is
  // pushed with showOnStack.
  std::shared_ptr<HVDetailArticleViewController> showDetail(const std::string& id, DataElementPtr like = nullptr) {
    auto detail = HVDetailArticleViewController::create();
    detail->setArticle(article(id));
    detail->setArticleLike(like);
    showOnStack(detail);
    return detail;
  }
  // Keeps only the AspectRatioImageView entries of viewArray, in column order, so index 0 is the
  // cover whenever the article has one.
  std::vector<std::shared_ptr<AspectRatioImageView>> images(const std::shared_ptr<HVDetailArticleViewController>& d) {
    std::vector<std::shared_ptr<AspectRatioImageView>> out;
    for (auto& v : d->viewArray())
      if (auto i = std::dynamic_pointer_cast<AspectRatioImageView>(v)) out.push_back(i);
    return out;
  }
  // Whether every inline picture of the screen has finished loading.
  bool imagesLoad(const std::shared_ptr<HVDetailArticleViewController>& d) {
    // The predicate is polled by loadsEnd; a single picture still reporting isLoading keeps it
    // false.
    return loadsEnd([&] {
      for (auto& i : images(d))
        if (i->isLoading()) return false;
      return true;
    });
  }
};

// The window's pixels (RGBA at the screen's scale), as a screenshot shows them.
struct Shot {
  // Width and height are in pixels, not points.
  std::size_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
  // Pixels are stored row by row, 4 bytes each, so pixel (x, y) starts at (y * width + x) * 4;
  // with width 10, pixel (2, 1) starts at byte 48.
  const std::uint8_t* at(std::size_t x, std::size_t y) const { return &rgba[(y * width + x) * 4]; }
};

// Writes the window's screenshot to the sandbox's tmp folder and reads it back; if the file cannot
// be loaded the returned Shot is empty (width and height 0).
Shot takeShot(tollivance_test::TestHost& host, const std::string& name) {
  const std::string path = (std::filesystem::path(platform::Sandbox::tmp()) / (name + ".png")).string();
  Shot shot;
  // A failed screenshot is recorded as a test failure but the function still goes on and tries to
  // read the file.
  EXPECT_TRUE(host.screenshot(path));
  // Setting TOLLIVANCE_KEEP_SCREENSHOTS to a folder keeps a copy of each shot there under the same
  // name.
  if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(path, std::string(keep) + "/" + name + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  auto image = UIImage::imageWithContentsOfFile(path);
  if (!image || !image->CGImage()) return shot;
  shot.width = image->CGImage()->width();
  shot.height = image->CGImage()->height();
  shot.rgba = image->CGImage()->copyRGBA();
  return shot;
}

// Rows [top, top + rows) of `a` against rows [top + shift, ...) of `b` within columns [left,
// left + cols): the share of pixels that differ by more than a little.
double differingShare(const Shot& a, const Shot& b, std::size_t left, std::size_t cols, std::size_t top,
                      std::size_t rows, std::size_t shift) {
  // A pixel counts as differing when any of its red, green or blue values differs by more than 24;
  // alpha is ignored. With 1000 compared pixels of which 2 differ, the share is 0.002.
  std::size_t differing = 0, all = 0;
  for (std::size_t y = top; y < top + rows; ++y)
    for (std::size_t x = left; x < left + cols; ++x) {
      ++all;
      for (int c = 0; c < 3; ++c)
        if (std::abs(int(a.at(x, y)[c]) - int(b.at(x, y + shift)[c])) > 24) {
          ++differing;
          // Stops after the first differing channel so a pixel is counted at most once.
          break;
        }
    }
  // An empty region gives 1, so a comparison over no pixels can never pass a "less than" check.
  return all ? double(differing) / double(all) : 1;
}

// Rows that hold dark (text) pixels within the columns.
std::size_t inkedRows(const Shot& s, std::size_t left, std::size_t cols, std::size_t top, std::size_t rows) {
  // A row counts once as soon as one pixel in the columns has red, green and blue all below 96.
  std::size_t inked = 0;
  for (std::size_t y = top; y < top + rows; ++y)
    for (std::size_t x = left; x < left + cols; ++x)
      if (s.at(x, y)[0] < 96 && s.at(x, y)[1] < 96 && s.at(x, y)[2] < 96) {
        ++inked;
        break;
      }
  return inked;
}

// Drags a text-only article up 300 points and back, checking pixel by pixel that the text moves
// with the finger and does not redraw elsewhere.
TEST_F(DetailTest, ALongArticleDraggedBothWaysKeepsItsTextUnderTheFinger) {
  // Text only, so that nothing changes height while the finger moves.
  sql("INSERT INTO articles VALUES ('901', 0, 1, 1, '一篇很长的文章', '宣传部', NULL, NULL, "
      "'2026-04-02 09:00:00', '2026-04-02 09:00:00')");
  // Fourteen text blocks with ids 9101 to 9114 are joined into one comma-separated VALUES list.
  std::string blocks;
  for (int i = 1; i <= 14; ++i) {
    if (!blocks.empty()) blocks += ",";
    blocks += "(" + std::to_string(9100 + i) + ", 0, " + std::to_string(100 - i) + ", " + std::to_string(i) +
              ", 'text', NULL, '第" + std::to_string(i) +
              "段：员工通每周发布公司新闻，阅读时手指上下拖动文章，文字应当跟着手指移动。Paragraph " +
              std::to_string(i) + " of a long article that is read by dragging.', NULL, '901')";
  }
  sql("INSERT INTO article_contents VALUES " + blocks);
  auto detail = showDetail("901");
  // Gives the screen time to lay out before its sizes are read.
  host->advance(0.2);
  auto& sv = *detail->scrollView();
  const CGFloat travel = 300;
  // Leaves at least 100 points of scroll range beyond the drag, so the 300-point drag never
  // reaches the bottom end and the bottom mask stays hidden.
  ASSERT_GT(sv.contentSize().height - sv.bounds().size.height, travel + 100) << "the article must be long";
  // The scroll view's visible area in window coordinates, converted to pixels below for the
  // screenshot comparisons.
  const CGRect area = sv.convertRectToView(sv.bounds(), nullptr);
  const double scale = UIScreen::mainScreen().scale();
  // Rounds points times scale to whole pixels; at scale 2, 10.25 points gives lround(20.5) = 21.
  const auto px = [scale](CGFloat points) { return static_cast<std::size_t>(std::lround(points * scale)); };
  const std::size_t left = px(area.origin.x), cols = px(area.size.width), top = px(area.origin.y),
                    rows = px(area.size.height);
  const Shot start = takeShot(*host, "article-drag-start");
  // More than a quarter of the rows must hold text before the drag, or the comparisons below would
  // prove nothing.
  ASSERT_GT(inkedRows(start, left, cols, top, rows), rows / 4);

  // A slow finger on the body: 300 points up over a second, held there, then back down.
  auto& window = *host->window();
  // The finger starts 40 points above the bottom of the visible area, on the article body.
  const CGPoint from = CGPointMake(160, area.origin.y + area.size.height - 40);
  const int steps = 30;
  // Each of the 30 steps advances the test clock by 1/30 s and settles the host, so a full move
  // takes one simulated second.
  auto move = [&](CGPoint a, CGPoint b) {
    for (int i = 1; i <= steps; ++i) {
      tollivance_test::clock().advance(1.0 / steps);
      window.touchMove(1, CGPointMake(a.x + (b.x - a.x) * i / steps, a.y + (b.y - a.y) * i / steps));
      host->settle();
    }
  };
  window.touchDown(1, from);
  host->settle();
  const CGPoint up = CGPointMake(from.x, from.y - travel);
  move(from, up);
  // The offset can fall short of the 300 points, because the pan only begins after the finger's
  // first few points.
  const CGFloat offset = sv.contentOffset().y;
  EXPECT_GE(offset, travel - 30);
  // A whole-point offset keeps the content on whole pixels, which the pixel comparison below
  // depends on.
  EXPECT_EQ(offset, std::round(offset));
  EXPECT_NEAR(detail->titleView()->frame().origin.y, 10, 0.5) << "the column stays where it was laid out";
  const Shot dragged = takeShot(*host, "article-drag-up");
  EXPECT_TRUE(detail->maskLayerBottom()->isHidden());
  // What was below moved up by the offset: the same pixels, and still text.
  const std::size_t shift = px(offset);
  // Rows from the top of the dragged shot are compared with the start shot's rows lower by the
  // offset; at most 0.2% of the pixels may differ.
  EXPECT_LT(differingShare(dragged, start, left, cols, top, rows - shift, shift), 0.002);
  EXPECT_GT(inkedRows(dragged, left, cols, top, rows), rows / 4);

  // Back down by what the content moved (the pan starts after the finger's first few points).
  const CGPoint home = CGPointMake(from.x, up.y + offset);
  move(up, home);
  EXPECT_EQ(sv.contentOffset().y, 0);
  const Shot back = takeShot(*host, "article-drag-back");
  EXPECT_LT(differingShare(back, start, left, cols, top, rows, 0), 0.002);
  window.touchUp(1, home);
  // After release, a second of simulated time lets any settling animation run before the final
  // checks.
  host->advance(1);
  EXPECT_EQ(sv.contentOffset().y, 0);
  EXPECT_TRUE(detail->maskLayerTop()->isHidden());
  EXPECT_TRUE(detail->maskLayerBottom()->isHidden());
}

// Opens article 900, follows a link, opens and closes the viewer, pops the screen, and then
// expects the controller and all its column views to be freed.
TEST_F(DetailTest, AClosedArticleLeavesNothingBehind) {
  std::weak_ptr<HVDetailArticleViewController> gone;
  std::vector<std::weak_ptr<UIView>> views;
  {
    auto detail = showDetail("900");
    ASSERT_TRUE(imagesLoad(detail));
    gone = detail;
    views.push_back(detail->scrollView());
    views.push_back(detail->titleView());
    for (auto& v : detail->viewArray()) views.push_back(v);
    // Tapped links and an opened picture leave their traces too.
    auto label = std::dynamic_pointer_cast<TXAttributedLabel>(detail->viewArray()[1]);
    ASSERT_TRUE(label);
    auto link = TXTextCheckingResult::linkCheckingResult(Range{0, 1}, *Url::URLWithString("http://example.com/news"));
    detail->shouldFollowLink(*label, link);
    host->tap(*images(detail)[0]);
    host->advance(1.0);
    ASSERT_TRUE(detail->presentedViewController());
    detail->dismissViewControllerAnimated(false, nullptr);
    host->advance(0.5);
    nav->popViewController();
    host->advance(1.0);
  }
  // The fixture's host, navigation controller and root are dropped so that none of them keeps the
  // screen alive.
  host.reset();
  nav.reset();
  root.reset();
  // Work still running on other threads (a picture being decoded) lets go when it ends; a cycle
  // never does.
  auto heldViews = [&] {
    std::size_t held = 0;
    for (auto& v : views) held += !v.expired();
    return held;
  };
  // Polls the main loop until both conditions hold or the limit of 10 is reached.
  platform::runMainUntil([&] { return gone.expired() && heldViews() == 0; }, 10);
  EXPECT_TRUE(gone.expired()) << "the screen is still held";
  EXPECT_EQ(heldViews(), 0u) << "views of the column are still held";
}

// Checks which blocks become views, their tags, their slots and the one-column layout of article
// 900.
TEST_F(DetailTest, TheColumnHoldsTheBlocksInOrderWithTheirTags) {
  auto detail = showDetail("900");
  EXPECT_EQ(detail->lblPostByName()->text(), "宣传部");
  // The posting time appears as year, month and day with two-digit month and day.
  EXPECT_EQ(detail->lblDatePost()->text(), "2026年04月01日");
  std::vector<std::string> kinds;
  std::vector<long> tags;
  for (auto& v : detail->viewArray()) {
    // Only pictures have their tags collected; videos and text are recorded by kind only.
    if (std::dynamic_pointer_cast<AspectRatioImageView>(v)) kinds.push_back("image"), tags.push_back(v->tag());
    else if (std::dynamic_pointer_cast<UIWebView>(v)) kinds.push_back("video");
    else if (auto label = std::dynamic_pointer_cast<TXAttributedLabel>(v)) kinds.push_back("text");
  }
  // Cover, text, image 1, (image 2 has no address), web video (the script address is left out),
  // (an unknown kind adds nothing), image 3, text.
  EXPECT_EQ(kinds, (std::vector<std::string>{"image", "text", "image", "video", "image", "text"}));
  // The picture without an address keeps its number 2 but gets no view, so the tags skip from 1 to
  // 3.
  EXPECT_EQ(tags, (std::vector<long>{0, 1, 3}));
  // The image slots use the same numbering as the tags; slot 2, the address-less picture, stays
  // empty after loading.
  EXPECT_EQ(detail->imageContentArray().size(), 9u);
  ASSERT_TRUE(detail->arrayContent());
  // arrayContent keeps all eight rows, including the ones that produced no view.
  EXPECT_EQ(detail->arrayContent()->count(), 8u);

  // One column: 10 points in from the sides and 10 points apart, the end 10 points below the last.
  host->advance(0.2);
  const CGFloat width = detail->scrollView()->bounds().size.width;
  CGFloat bottom = CGRectGetMaxY(detail->titleView()->frame());
  EXPECT_EQ(detail->titleView()->frame().origin.x, 10);
  for (auto& v : detail->viewArray()) {
    EXPECT_EQ(v->frame().origin.x, 10);
    EXPECT_EQ(v->frame().size.width, width - 20);
    EXPECT_NEAR(v->frame().origin.y, bottom + 10, 0.5);
    bottom = CGRectGetMaxY(v->frame());
  }
  EXPECT_NEAR(detail->endMarker()->frame().origin.y, bottom + 10, 0.5);
  // The end marker sits 10 points below the last block and the content ends 20 points below it.
  EXPECT_NEAR(detail->scrollView()->contentSize().height, bottom + 20, 0.5);
  // Images grow to their aspect once loaded (the service's pictures are 320 x 200).
  ASSERT_TRUE(imagesLoad(detail));
  EXPECT_TRUE(detail->imageContentArray()[0]);
  EXPECT_TRUE(detail->imageContentArray()[1]);
  EXPECT_FALSE(detail->imageContentArray()[2]);
  EXPECT_TRUE(detail->imageContentArray()[3]);
  // With a 320-point-wide scroll view the cover is 300 wide and 300 * 200 / 320 = 187.5 high.
  EXPECT_NEAR(images(detail)[0]->frame().size.height, (width - 20) * 200 / 320, 1);
}

// With the cover cleared, the first view is the text label placed 10 points below the title.
TEST_F(DetailTest, AnArticleWithoutCoverStartsWithItsFirstBlock) {
  sql("UPDATE articles SET image = NULL WHERE id = '900'");
  auto detail = showDetail("900");
  host->advance(0.2);
  ASSERT_FALSE(detail->viewArray().empty());
  EXPECT_TRUE(std::dynamic_pointer_cast<TXAttributedLabel>(detail->viewArray().front()));
  EXPECT_NEAR(detail->viewArray().front()->frame().origin.y, CGRectGetMaxY(detail->titleView()->frame()) + 10, 0.5);
}

// scrollViewDidScroll is called directly after each offset; the cases pass the top by 1, rest at
// 0, go midway, pass the end by 1 and return to 0 to check that both masks hide again.
TEST_F(DetailTest, MasksShowOnlyWhilePulledPastAnEnd) {
  auto detail = showDetail("900");
  host->advance(0.2);
  auto& sv = *detail->scrollView();
  const CGFloat end = sv.contentSize().height - sv.bounds().size.height;
  ASSERT_GT(end, 0);
  struct Case {
    CGFloat y;
    bool top, bottom;
  } cases[] = {
      {-1, true, false}, {0, false, false}, {end / 2, false, false}, {end + 1, false, true}, {0, false, false}};
  for (const auto& c : cases) {
    sv.setContentOffset(CGPointMake(0, c.y));
    detail->scrollViewDidScroll(sv);
    EXPECT_EQ(!detail->maskLayerTop()->isHidden(), c.top) << c.y;
    EXPECT_EQ(!detail->maskLayerBottom()->isHidden(), c.bottom) << c.y;
  }
}

// Every link is recorded as visited whether or not it is followed; only http, https, mailto and
// tel links are followed.
TEST_F(DetailTest, LinksOpenOnlyAsWebMailOrPhoneAndVisitedOnesTurnPurple) {
  auto detail = showDetail("900");
  auto label = std::dynamic_pointer_cast<TXAttributedLabel>(detail->viewArray()[1]);
  ASSERT_TRUE(label);
  struct Case {
    const char* url;
    bool follows;
  } cases[] = {{"http://example.com/news", true}, {"https://example.com", true},
               {"mailto:hr@example.com", true},   {"tel:123", true},
               {"javascript:alert(1)", false},    {"file:///etc/passwd", false}};
  for (const auto& c : cases) {
    auto link = TXTextCheckingResult::linkCheckingResult(Range{0, 1}, *Url::URLWithString(c.url));
    // Starts at 1 so the check below proves colorForLink wrote the label's own underline style.
    std::int32_t underline = 1;
    auto before = detail->colorForLink(*label, link, &underline);
    EXPECT_EQ(underline, label->linkUnderlineStyle());
    EXPECT_EQ(detail->shouldFollowLink(*label, link), c.follows) << c.url;
    EXPECT_TRUE(detail->visitedLinks().count(c.url));
    auto after = detail->colorForLink(*label, link, &underline);
    // After the visit the underline value becomes 257 and the colour becomes the visited colour.
    EXPECT_EQ(underline, 257);
    EXPECT_EQ(after, HVDetailArticleViewController::visitedLinkColor());
    (void)before;
  }
}

// The viewer is given only the pictures that have finished loading, and it opens at the tapped
// one's place in that list.
TEST_F(DetailTest, TheViewerStartsAtTheTappedImageAmongTheLoadedOnes) {
  auto detail = showDetail("900");
  ASSERT_TRUE(imagesLoad(detail));
  auto all = images(detail);
  ASSERT_EQ(all.size(), 3u);
  // The middle image still loading: a tap on it does nothing, a tap on the last opens at index 1.
  all[1]->setIsLoading(true);
  detail->imageSelected(*all[1]);
  EXPECT_FALSE(detail->presentedViewController());
  detail->imageSelected(*all[2]);
  auto viewer = std::dynamic_pointer_cast<FSFullscreenImageViewController>(detail->presentedViewController());
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->imageList());
  EXPECT_EQ(viewer->imageList()->size(), 2u);
  EXPECT_EQ(viewer->currentIndex(), 1);
  EXPECT_EQ((*viewer->imageList())[1], all[2]->image());
}

// On a desktop the opened picture zooms: Ctrl with the wheel up to twice the fitted size, a
// double click back to fitted (without closing the viewer), and the next picture starts fitted.
// A single click still closes the viewer, once no second click has followed it.
TEST_F(DetailTest, AnOpenedPictureZoomsWithCtrlWheelAndDoubleClicksAndTheNextStartsFitted) {
  auto detail = showDetail("900");
  ASSERT_TRUE(imagesLoad(detail));
  auto first = images(detail).front();
  ASSERT_TRUE(first->image());
  host->tap(*first);
  // Waits 0.45 s and then 0.35 s, one after the other, for the viewer's opening animations.
  host->advance(0.45 + 0.35);  // the cross-dissolve, then the lift
  auto viewer = std::dynamic_pointer_cast<FSFullscreenImageViewController>(detail->presentedViewController());
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->titleLabel()->text(), "图片 1/3");
  auto scroll = viewer->scrollView();
  auto picture = viewer->imageView();
  const CGRect fitted = picture->convertRectToView(picture->bounds(), nullptr);

  const CGPoint at = CGPointMake(CGRectGetMidX(fitted) - 60, CGRectGetMidY(fitted) - 20);
  // Wheel steps with Ctrl held: two steps reach √2 and ten more stop at the 2.0 cap.
  host->wheel(at, 2, true);
  EXPECT_DOUBLE_EQ(scroll->zoomScale(), std::sqrt(2.0));
  host->wheel(at, 10, true);
  EXPECT_EQ(scroll->zoomScale(), 2.0) << "capped at the maximum";
  // Twice the size, the point under the pointer staying put.
  EXPECT_EQ(picture->convertRectToView(picture->bounds(), nullptr),
            CGRectMake(2 * fitted.origin.x - at.x, 2 * fitted.origin.y - at.y, 2 * fitted.size.width,
                       2 * fitted.size.height));

  // Two quick taps make a double click, which returns the picture to its fitted size.
  host->tap(at);
  host->tap(at);
  host->advance(0.35);
  EXPECT_EQ(scroll->zoomScale(), 1.0);
  EXPECT_EQ(picture->convertRectToView(picture->bounds(), nullptr), fitted);
  // A further second proves that the first tap of the pair did not later close the viewer.
  host->advance(1);
  EXPECT_EQ(detail->presentedViewController(), viewer) << "a double click does not close the viewer";

  host->wheel(at, 4, true);
  EXPECT_EQ(scroll->zoomScale(), 2.0);
  // The next button drops the zoom at once, before the 0.35 s page change ends.
  host->tap(*viewer->nextButton());
  EXPECT_EQ(scroll->zoomScale(), 1.0);
  host->advance(0.35);
  EXPECT_EQ(viewer->titleLabel()->text(), "图片 2/3");
  EXPECT_EQ(scroll->zoomScale(), 1.0);

  // A lone tap is held back for kMaximumTapInterval in case a second tap follows, and only then
  // does the viewer close with its 0.45 + 0.35 s animation.
  host->tap(at);
  EXPECT_EQ(detail->presentedViewController(), viewer) << "a second click may still come";
  EXPECT_TRUE(UIHostIsSettling(*host->window())) << "the automation's tap waits for the click to be decided";
  host->advance(UITapGestureRecognizer::kMaximumTapInterval);
  host->advance(0.45 + 0.35);
  EXPECT_EQ(detail->presentedViewController(), nullptr);
  EXPECT_FALSE(UIHostIsSettling(*host->window()));
}

// Logs in as u1, likes article 2 and unlikes it again, checking the icon, the UserManager record
// and that the button is off while each request is pending.
TEST_F(DetailTest, LikeAndUnlikeWithTheButtonOffWhileAsking) {
  bool done = false;
  UserManager::sharedInstance().loginWithUsername("u1", "tollivance-u1", [&](bool, const Value&) { done = true; });
  ASSERT_TRUE(waitFor([&] { return done; }));
  // Reached from the search: no like record, so the first press likes.
  auto detail = showDetail("2");
  EXPECT_TRUE(sameImage(detail->iconLike()->image(), UIImage::imageNamed("like_off.png")));
  // The press as the button sends it; the button takes no touches until the answer (a tap now
  // would find no button there).
  detail->likeActionPress();
  EXPECT_FALSE(detail->btnLike()->isUserInteractionEnabled());
  EXPECT_NE(detail->view()->hitTest(detail->btnLike()->center(), nullptr).get(), detail->btnLike().get());
  ASSERT_TRUE(waitFor([&] { return detail->btnLike()->isUserInteractionEnabled(); }));
  EXPECT_TRUE(sameImage(detail->iconLike()->image(), UIImage::imageNamed("like_on.png")));
  EXPECT_TRUE(UserManager::sharedInstance().isArticleLiked(detail->articleLike()));
  // Exactly one POST to a path containing "likes" must have gone out for the first press.
  std::size_t posts = 0;
  for (auto& r : apiRequests())
    if (r.method == "POST" && r.path.find("likes") != std::string::npos) ++posts;
  EXPECT_EQ(posts, 1u);
  // With a like record present, the second press removes the like.
  detail->likeActionPress();
  EXPECT_FALSE(detail->btnLike()->isUserInteractionEnabled());
  ASSERT_TRUE(waitFor([&] { return detail->btnLike()->isUserInteractionEnabled(); }));
  EXPECT_TRUE(sameImage(detail->iconLike()->image(), UIImage::imageNamed("like_off.png")));
  EXPECT_FALSE(UserManager::sharedInstance().isArticleLiked(detail->articleLike()));
}

// Tries a like when the service refuses (nobody logged in) and when it is stopped; both times the
// heart stays off, no like record appears and the same failure note shows and then disappears.
TEST_F(DetailTest, AFailedLikeKeepsTheHeartAndSaysWhy) {
  auto detail = showDetail("2");  // nobody logged in: the service refuses
  struct Case {
    const char* what;
    bool serviceDown;
  } cases[] = {{"refused", false}, {"service down", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The service stays stopped from this case on.
    if (c.serviceDown) service->stop();
    host->tap(*detail->btnLike());
    ASSERT_TRUE(waitFor([&] { return detail->btnLike()->isUserInteractionEnabled(); }));
    host->advance(0.3);
    EXPECT_TRUE(sameImage(detail->iconLike()->image(), UIImage::imageNamed("like_off.png")));
    // No like record is stored after a failure.
    EXPECT_FALSE(detail->articleLike());
    auto note = ProgressOverlay::HUDForView(detail->view());
    ASSERT_TRUE(note) << "a failed like says so";
    EXPECT_EQ(note->labelText(), kLikeFailedTitle);
    EXPECT_EQ(note->detailsLabelText(), kServiceFailedMessage);
    if (const char* keep = std::getenv("TOLLIVANCE_KEEP_SCREENSHOTS")) {
      EXPECT_TRUE(host->screenshot(std::string(keep) + "/article-like-failed.png"));
    }
    // The note is gone one second after its brief display time.
    host->advance(news::kBriefNoteSeconds + 1);
    EXPECT_FALSE(ProgressOverlay::HUDForView(detail->view()));
  }
}

}  // namespace app_test
