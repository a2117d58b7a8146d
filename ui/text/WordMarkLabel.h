#pragma once

// A label that lays its text out word by word and marks mentions ("@name"), hashtags ("#tag")
// and web links ("http..."): marked pieces are drawn in their own colours and remembered with
// their rectangles, and a tap on one goes to the delegate and the callback.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/uikit/UILabel.h"

// What a tap on a marked piece reports; every method is optional.
class WordMarkLinkProtocol {
 public:
  virtual ~WordMarkLinkProtocol() = default;
  virtual void accountMarkClicked(const std::string& mention) { (void)mention; }
  virtual void hashtagMarkClicked(const std::string& hashtag) { (void)hashtag; }
  virtual void websiteClicked(const std::string& link) { (void)link; }
};

enum WordMarkType : int { WordMarkTypeMention = 0, WordMarkTypeHashtag = 1, WordMarkTypeLink = 2 };

class WordMarkLabel : public platform::UILabel {
 public:
  explicit WordMarkLabel(const platform::CGRect& frame = platform::CGRectZero);
  static std::shared_ptr<WordMarkLabel> create(const platform::CGRect& frame = platform::CGRectZero);

  // Fonts reserved for links and for mentions and hashtags (the drawing uses the label's font);
  // the label's font at the first drawing unless set.
  const std::shared_ptr<platform::UIFont>& fontLink() const { return fontLink_; }
  void setFontLink(std::shared_ptr<platform::UIFont> font) { fontLink_ = std::move(font); }
  const std::shared_ptr<platform::UIFont>& fontHashtag() const { return fontHashtag_; }
  void setFontHashtag(std::shared_ptr<platform::UIFont> font) { fontHashtag_ = std::move(font); }
  // Links: red 129, green 171, blue 193; mentions and hashtags: grey 170.
  const std::shared_ptr<platform::UIColor>& colorLink() const { return colorLink_; }
  void setColorLink(std::shared_ptr<platform::UIColor> color);
  const std::shared_ptr<platform::UIColor>& colorHashtag() const { return colorHashtag_; }
  void setColorHashtag(std::shared_ptr<platform::UIColor> color);
  // Extra room after every drawn piece and at every word end, and between lines.
  float wordSpace() const { return wordSpace_; }
  void setWordSpace(float space);
  float lineSpace() const { return lineSpace_; }
  void setLineSpace(float space);
  // 0 left, 1 centre, 2 right (per line); 0 top, 1 middle, 2 bottom.
  int horizontalAlignment() const { return horizontalAlignment_; }
  void setHorizontalAlignment(int alignment);
  int verticalAlignment() const { return verticalAlignment_; }
  void setVerticalAlignment(int alignment);

  const std::shared_ptr<WordMarkLinkProtocol>& delegate() const { return delegate_; }
  void setDelegate(std::shared_ptr<WordMarkLinkProtocol> delegate) { delegate_ = std::move(delegate); }
  using Callback = std::function<void(int type, const std::string& word)>;
  const Callback& callbackBlock() const { return callback_; }
  void setCallbackBlock(Callback callback) { callback_ = std::move(callback); }

  // What the last drawing recorded: the marked pieces' rectangles with the marked text of each,
  // and the x at which each line starts.
  const std::vector<platform::CGRect>& touchLocations() const { return touchLocations_; }
  const std::vector<std::string>& touchWords() const { return touchWords_; }
  const std::vector<float>& sizeLines() const { return sizeLines_; }

  // "&amp;", "&lt;", "&gt;", "&quot;" and "&#039;" decoded, then "<3" shown as a heart.
  static std::string htmlToText(std::string_view text);
  // The longest front part of the text that fits on the line from the point's x (the one-
  // character front part when none does); nullopt for a text shorter than 2 characters.
  std::optional<std::string> cutTheString(std::string_view text, platform::CGPoint point) const;

  // Lays the text out over the whole bounds.
  void drawRect(const platform::CGRect& rect) override;
  // Only the rectangle's size is used; positions start at the label's own origin.
  void drawTextInRect(const platform::CGRect& rect) override;
  void touchesEnded(const platform::UITouchSet& touches, platform::UIEvent* event) override;
  std::string className() const override { return "WordMarkLabel"; }

 private:
  class Layout;
  std::shared_ptr<platform::UIFont> fontLink_, fontHashtag_;
  std::shared_ptr<platform::UIColor> colorLink_, colorHashtag_;
  float wordSpace_ = 0, lineSpace_ = 0;
  int horizontalAlignment_ = 0, verticalAlignment_ = 0;
  std::shared_ptr<WordMarkLinkProtocol> delegate_;
  Callback callback_;
  std::vector<float> sizeLines_;
  std::vector<platform::CGRect> touchLocations_;
  std::vector<std::string> touchWords_;
};
