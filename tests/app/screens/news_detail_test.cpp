// The article detail: the column of blocks, the masks, links, the full-screen viewer and likes.
#include <gtest/gtest.h>

#include "Datastore/JsonObjectElement.h"
#include "app/services/UserManager.h"
#include "platform/uikit/UIWebView.h"
#include "tests/app/screens/NewsFixture.h"
#include "ui/images/FSFullscreenImageViewController.h"

using namespace platform;

namespace app_test {

class DetailTest : public NewsTest {
 protected:
  void SetUp() override {
    NewsTest::SetUp();
    const std::string o = service->origin();
    // An article with every kind of block, newest block first.
    sql("INSERT INTO articles VALUES ('900', 0, 1, 1, '全部内容块的文章', '宣传部', NULL, '" + o +
        "/images/articles/4.png', '2026-04-01 09:00:00', '2026-04-01 09:00:00')");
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
  std::shared_ptr<ObjectElement> article(const std::string& id) {
    Outcome o = run([&](auto s, auto f) {
      DataManager::sharedInstance().getArticleDetailForArticle(
          JsonObjectElement::elementWithDictionary(Dictionary{{"articleId", Value(id)}}), s, f);
    });
    return o.array() && o.array()->count() ? o.array()->valueAtIndex(0)->asObjectElement() : nullptr;
  }
  std::shared_ptr<HVDetailArticleViewController> showDetail(const std::string& id, DataElementPtr like = nullptr) {
    auto detail = HVDetailArticleViewController::create();
    detail->setArticle(article(id));
    detail->setArticleLike(like);
    showOnStack(detail);
    return detail;
  }
  std::vector<std::shared_ptr<AspectRatioImageView>> images(const std::shared_ptr<HVDetailArticleViewController>& d) {
    std::vector<std::shared_ptr<AspectRatioImageView>> out;
    for (auto& v : d->viewArray())
      if (auto i = std::dynamic_pointer_cast<AspectRatioImageView>(v)) out.push_back(i);
    return out;
  }
};

TEST_F(DetailTest, TheColumnHoldsTheBlocksInOrderWithTheirTags) {
  auto detail = showDetail("900");
  EXPECT_EQ(detail->lblPostByName()->text(), "宣传部");
  EXPECT_EQ(detail->lblDatePost()->text(), "2026年04月01日");
  std::vector<std::string> kinds;
  std::vector<long> tags;
  for (auto& v : detail->viewArray()) {
    if (std::dynamic_pointer_cast<AspectRatioImageView>(v)) kinds.push_back("image"), tags.push_back(v->tag());
    else if (std::dynamic_pointer_cast<UIWebView>(v)) kinds.push_back("video");
    else if (auto label = std::dynamic_pointer_cast<TXAttributedLabel>(v)) kinds.push_back("text");
  }
  // Cover, text, image 1, (image 2 has no address), web video (the script address is left out),
  // (an unknown kind adds nothing), image 3, text.
  EXPECT_EQ(kinds, (std::vector<std::string>{"image", "text", "image", "video", "image", "text"}));
  EXPECT_EQ(tags, (std::vector<long>{0, 1, 3}));
  EXPECT_EQ(detail->imageContentArray().size(), 9u);
  ASSERT_TRUE(detail->arrayContent());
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
  EXPECT_NEAR(detail->scrollView()->contentSize().height, bottom + 20, 0.5);
  // Images grow to their aspect once loaded (the service's pictures are 320 x 200).
  ASSERT_TRUE(loadsEnd([&] {
    for (auto& i : images(detail))
      if (i->isLoading()) return false;
    return true;
  }));
  EXPECT_TRUE(detail->imageContentArray()[0]);
  EXPECT_TRUE(detail->imageContentArray()[1]);
  EXPECT_FALSE(detail->imageContentArray()[2]);
  EXPECT_TRUE(detail->imageContentArray()[3]);
  EXPECT_NEAR(images(detail)[0]->frame().size.height, (width - 20) * 200 / 320, 1);
}

TEST_F(DetailTest, AnArticleWithoutCoverStartsWithItsFirstBlock) {
  sql("UPDATE articles SET image = NULL WHERE id = '900'");
  auto detail = showDetail("900");
  host->advance(0.2);
  ASSERT_FALSE(detail->viewArray().empty());
  EXPECT_TRUE(std::dynamic_pointer_cast<TXAttributedLabel>(detail->viewArray().front()));
  EXPECT_NEAR(detail->viewArray().front()->frame().origin.y, CGRectGetMaxY(detail->titleView()->frame()) + 10, 0.5);
}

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
    std::int32_t underline = 1;
    auto before = detail->colorForLink(*label, link, &underline);
    EXPECT_EQ(underline, label->linkUnderlineStyle());
    EXPECT_EQ(detail->shouldFollowLink(*label, link), c.follows) << c.url;
    EXPECT_TRUE(detail->visitedLinks().count(c.url));
    auto after = detail->colorForLink(*label, link, &underline);
    EXPECT_EQ(underline, 257);
    EXPECT_EQ(after, HVDetailArticleViewController::visitedLinkColor());
    (void)before;
  }
}

TEST_F(DetailTest, TheViewerStartsAtTheTappedImageAmongTheLoadedOnes) {
  auto detail = showDetail("900");
  ASSERT_TRUE(loadsEnd([&] {
    for (auto& i : images(detail))
      if (i->isLoading()) return false;
    return true;
  }));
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
  std::size_t posts = 0;
  for (auto& r : apiRequests())
    if (r.method == "POST" && r.path.find("likes") != std::string::npos) ++posts;
  EXPECT_EQ(posts, 1u);
  detail->likeActionPress();
  EXPECT_FALSE(detail->btnLike()->isUserInteractionEnabled());
  ASSERT_TRUE(waitFor([&] { return detail->btnLike()->isUserInteractionEnabled(); }));
  EXPECT_TRUE(sameImage(detail->iconLike()->image(), UIImage::imageNamed("like_off.png")));
  EXPECT_FALSE(UserManager::sharedInstance().isArticleLiked(detail->articleLike()));
}

TEST_F(DetailTest, AFailedLikeOnlyTurnsTheButtonBackOn) {
  auto detail = showDetail("2");  // nobody logged in: the service refuses
  host->tap(*detail->btnLike());
  ASSERT_TRUE(waitFor([&] { return detail->btnLike()->isUserInteractionEnabled(); }));
  EXPECT_TRUE(sameImage(detail->iconLike()->image(), UIImage::imageNamed("like_off.png")));
  EXPECT_FALSE(detail->articleLike());
}

}  // namespace app_test
