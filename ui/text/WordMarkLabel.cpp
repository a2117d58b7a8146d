/*
 * Draws a label's text word by word, colouring mentions, hashtags and web links and answering taps
 * on them. drawTextInRect decodes the text, splits it on spaces and tabs, and hands the words to
 * Layout, which runs twice. Pass 0 only measures, finding the line breaks and recording each
 * line's start x in sizeLines_. Pass 1 draws from those starts, finds marks and records their
 * rectangles and texts. touchesEnded matches taps against those records, which last only until the
 * next drawing.
 */
#include "ui/text/WordMarkLabel.h"

#include <cmath>

#include "platform/foundation/Regex.h"
#include "platform/foundation/Strings.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/text/StringDrawing.h"
#include "platform/uikit/UITouch.h"

using platform::CGPoint;
using platform::CGRect;
using platform::CGSize;
using platform::RegularExpression;

namespace {

// Letters (with the accented ones the marks allow), digits, "_" and "-" (and "(", "|", ")", as
// the character class has always read).
#define WM_WORD_CHARS "A-Z0-9a-z(é|ë|ê|è|à|â|ä|á|ù|ü|û|ú|ì|ï|î|í)_-"

const RegularExpression& tokenExpression() {
  static const RegularExpression re = *RegularExpression::create(
      "((@|#)([" WM_WORD_CHARS "]+))|(http(s)?://([A-Z0-9a-z._-]*(/)?)*)", platform::kRegexCaseInsensitive);
  return re;
}
const RegularExpression& markEndExpression() {
  static const RegularExpression re =
      *RegularExpression::create("([^" WM_WORD_CHARS "]+)", platform::kRegexCaseInsensitive);
  return re;
}
const RegularExpression& linkEndExpression() {
  static const RegularExpression re = *RegularExpression::create("([^A-Z0-9a-z(é|ë|ê|è|à|â|ä|á|ù|ü|û|ú|ì|ï|î|í)./_-]+)",
                                                                 platform::kRegexCaseInsensitive);
  return re;
}

// The prefix that decides a mark's kind: "@", "#" or "http"; "" for none.
std::string markPrefix(std::string_view token) {
  if (platform::hasPrefix(token, "@")) return "@";
  if (platform::hasPrefix(token, "#")) return "#";
  if (platform::hasPrefix(token, "http")) return "http";
  return "";
}

std::string withoutNewlines(std::string_view s) { return platform::replaceOccurrences(s, "\n", ""); }

}  // namespace

// One drawing: pass 0 measures and records where each line starts, pass 1 draws.
class WordMarkLabel::Layout {
 public:
  Layout(WordMarkLabel& label, platform::CGContext* context, double width, double height)
      : l_(label), context_(context), W_(width), H_(height), font_(*label.font()) {
    space_ = platform::sizeWithFont(" ", font_, CGSize{W_, H_}, label.lineBreakMode());
    // Measuring drops a trailing space, so a lone space measures 0 wide: take the advance of
    // ten spaces between two letters instead.
    space_.width = (measure("x          x").width - measure("xx").width) / 10;
    textColor_ = label.textColor() ? label.textColor()->CGColor() : platform::CGColor{0, 0, 0, 1};
  }

  void run(const std::vector<std::string>& words) {
    for (pass_ = 0; pass_ < 2; ++pass_) {
      if (pass_ == 1) {
        // The last line's start, then the first line's start and the vertical placement.
        l_.sizeLines_.push_back(static_cast<float>(offsetAtWrap()));
        double total = H_ - y_ - space_.height;
        y_ = l_.verticalAlignment_ == 2 ? static_cast<float>(total)
                                        : (l_.verticalAlignment_ == 1 ? static_cast<float>(total / 2) : 0.0f);
        x_ = l_.sizeLines_.front();
        lineIndex_ = 1;
      }
      for (const std::string& word : words) layoutWord(word);
    }
  }

 private:
  CGSize measure(std::string_view s) const { return platform::sizeWithFont(withoutNewlines(s), font_); }
  double width(std::string_view s) const { return measure(s).width; }
  // Whether the text is wider than `limit`, measuring front parts of doubling length first, so
  // a long word costs about a line's worth of measuring, not its whole length.
  bool widerThan(const std::string& s, double limit) const {
    const std::size_t length = platform::utf16Length(s);
    // For a 100-unit text this measures 16, 32 and 64 units and then the whole, stopping at the
    // first that is too wide.
    for (std::size_t n = 16; n < length; n *= 2)
      if (width(platform::substringToIndex(s, n)) > limit) return true;
    return width(s) > limit;
  }

  double offsetAtWrap() const {
    // x_ is the used width, including the advance after the line's last word. Right alignment adds
    // one space width back so that trailing space is not counted.
    if (l_.horizontalAlignment_ == 2) return W_ - x_ + space_.width;
    if (l_.horizontalAlignment_ == 1) return (W_ - x_) / 2;
    return 0;
  }
  double offsetAtNewline(double partWidth) const {
    // At an explicit line break the head piece is not yet drawn, so its width is counted here.
    if (l_.horizontalAlignment_ == 2) return W_ - x_ - partWidth;
    if (l_.horizontalAlignment_ == 1) return (W_ - x_ - partWidth) / 2;
    return 0;
  }

  void newLine(double height, double finishedLineOffset) {
    if (pass_ == 0) {
      l_.sizeLines_.push_back(static_cast<float>(finishedLineOffset));
      x_ = 0;
    } else {
      x_ = lineIndex_ < l_.sizeLines_.size() ? l_.sizeLines_[lineIndex_] : 0;
      ++lineIndex_;
    }
    y_ += height + l_.lineSpace_;
  }

  // Draws a piece at the pen (pass 1 only) and answers its size.
  CGSize draw(const std::string& piece, const platform::CGColor& color) {
    CGSize size = measure(piece);
    // A null context still measures, so pass 1 records mark rectangles even without drawing.
    if (pass_ == 1 && context_ != nullptr && !piece.empty()) {
      if (const auto& shadow = l_.shadowColor()) {
        CGSize offset = l_.shadowOffset();
        platform::drawAtPoint(*context_, piece, CGPoint{x_ + offset.width, y_ + offset.height}, font_,
                              shadow->CGColor());
      }
      platform::drawAtPoint(*context_, piece, CGPoint{x_, y_}, font_, color);
    }
    return size;
  }

  void mark(const std::string& piece, const std::string& prefix, std::string& markedText) {
    // Links take the link colour and mentions and hashtags take the hashtag colour; an unset
    // colour falls back to the text colour.
    const auto& color = prefix == "http" ? l_.colorLink_ : l_.colorHashtag_;
    CGSize size = draw(piece, color ? color->CGColor() : textColor_);
    markedText += piece;
    l_.touchLocations_.push_back(CGRect{{x_, y_}, size});
    // markedText grows over the pieces of one mark. A "#tag" cut into "#ta" and "g" records "#ta"
    // for the first rectangle and "#tag" for the second.
    l_.touchWords_.push_back(markedText);
    x_ += size.width + l_.wordSpace_;
  }

  void plain(const std::string& piece) {
    if (piece.empty()) return;
    x_ += draw(piece, textColor_).width + l_.wordSpace_;
  }

  void layoutWord(const std::string& word) {
    std::string prefix;      // the kind of the mark running through this word
    std::string markedText;  // the word's marked text so far
    std::string rest = word;
    while (!rest.empty()) {
      std::string chunk = std::move(rest);
      rest.clear();

      // Wider than the label: cut at the widest front part that fits from the pen.
      if (widerThan(chunk, W_)) {
        // Each round cuts to the longest front part that fits from the pen. The loop stops when
        // cutTheString yields nothing shorter, so a single unit that never fits still moves on.
        std::string cut = chunk;
        while (widerThan(cut, W_)) {
          auto front = l_.cutTheString(cut, CGPoint{x_, y_});
          if (!front || front->empty() || platform::utf16Length(*front) >= platform::utf16Length(cut)) break;
          cut = *front;
        }
        // What did not fit is carried to the next round.
        rest = platform::substringFromIndex(chunk, platform::utf16Length(cut));
        chunk = cut;
      }
      double chunkHeight = measure(chunk).height;

      // A chunk holding a line break is not wrapped here, because the line-break branch below ends
      // the line itself.
      if (x_ + width(chunk) > W_ && chunk.find('\n') == std::string::npos)
        newLine(measure(chunk).height, offsetAtWrap());

      std::string before, token, after = chunk;
      // Marks are found only while drawing; pass 0 lays every chunk out as plain text.
      if (pass_ == 1) {
        if (auto m = tokenExpression().firstMatch(chunk)) {
          before = platform::substringToIndex(chunk, m->range.location);
          token = platform::substringWithRange(chunk, m->range);
          after = platform::substringFromIndex(chunk, m->range.end());
        }
      }
      plain(before);
      if (!token.empty()) {
        prefix = markPrefix(token);
        mark(token, prefix, markedText);
      }
      // continue keeps prefix and markedText, so the word's later chunks can extend the same mark.
      if (after.empty()) continue;

      std::size_t newline = after.find('\n');
      if (newline != std::string::npos) {
        std::string head = after.substr(0, newline);
        std::string tail = after.substr(newline + 1);
        double headWidth = width(head);
        double offset = offsetAtNewline(headWidth);
        plain(head);
        newLine(chunkHeight, offset);
        // The part after the line break starts the new line, without the word space.
        x_ += draw(tail, textColor_).width;
      } else if (!prefix.empty()) {
        const RegularExpression& end = prefix == "http" ? linkEndExpression() : markEndExpression();
        auto m = end.firstMatch(after);
        // A mark ends at the first character outside its set. When that is the first character of
        // `after`, the mark is over and the rest is plain.
        if (m && m->range.location == 0) {
          prefix.clear();
          plain(after);
        } else {
          std::size_t cutAt = m ? m->range.location : platform::utf16Length(after);
          mark(platform::substringToIndex(after, cutAt), prefix, markedText);
          std::string remainder = platform::substringFromIndex(after, cutAt);
          // The continuation is marked up to that character, and the remainder goes back in front
          // of rest so the next round searches it for another token.
          rest = remainder + rest;
        }
      } else {
        plain(after);
      }
    }
    // Every word ends with a space's width plus the word space.
    x_ += space_.width + l_.wordSpace_;
  }

  WordMarkLabel& l_;
  platform::CGContext* context_;
  double W_, H_;
  const platform::CTFont& font_;
  CGSize space_;
  platform::CGColor textColor_;
  int pass_ = 0;
  double x_ = 0, y_ = 0;
  std::size_t lineIndex_ = 0;
};

WordMarkLabel::WordMarkLabel(const CGRect& frame) : UILabel(frame) {
  setBackgroundColor(platform::UIColor::clearColor());
  // Taps must reach touchesEnded for marks to respond.
  setUserInteractionEnabled(true);
  setNumberOfLines(0);
  setLineBreakMode(platform::NSLineBreakMode::WordWrapping);
  colorLink_ = platform::UIColor::colorWithRed(129 / 255.0, 171 / 255.0, 193 / 255.0, 1);
  colorHashtag_ = platform::UIColor::colorWithWhite(2.0 / 3.0, 1);
}

std::shared_ptr<WordMarkLabel> WordMarkLabel::create(const CGRect& frame) {
  return std::make_shared<WordMarkLabel>(frame);
}

void WordMarkLabel::setColorLink(std::shared_ptr<platform::UIColor> color) {
  colorLink_ = std::move(color);
  setNeedsDisplay();
}
void WordMarkLabel::setColorHashtag(std::shared_ptr<platform::UIColor> color) {
  colorHashtag_ = std::move(color);
  setNeedsDisplay();
}
void WordMarkLabel::setWordSpace(float space) {
  wordSpace_ = space;
  setNeedsDisplay();
}
void WordMarkLabel::setLineSpace(float space) {
  lineSpace_ = space;
  setNeedsDisplay();
}
void WordMarkLabel::setHorizontalAlignment(int alignment) {
  horizontalAlignment_ = alignment;
  setNeedsDisplay();
}
void WordMarkLabel::setVerticalAlignment(int alignment) {
  verticalAlignment_ = alignment;
  setNeedsDisplay();
}

std::string WordMarkLabel::htmlToText(std::string_view text) {
  std::string out(text);
  static const std::pair<const char*, const char*> kReplacements[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#039;", "'"}, {"<3", "\u2665"}};
  // Replacements run in order over the whole text, so "&lt;3" first becomes "<3" and then a heart.
  for (const auto& [from, to] : kReplacements) out = platform::replaceOccurrences(out, from, to);
  return out;
}

std::optional<std::string> WordMarkLabel::cutTheString(std::string_view text, CGPoint point) const {
  std::size_t length = platform::utf16Length(text);
  // With fewer than two units there is no shorter front part to return.
  if (length < 2) return std::nullopt;
  const double limit = frame().size.width;
  // The longest front part (shorter than the text) that fits from the pen, else one unit.
  // Widths grow with the length: the fitting length is bracketed by doubling from one unit,
  // then found by halving, so only parts about a line long are measured.
  auto fits = [&](std::size_t n) {
    return platform::sizeWithFont(withoutNewlines(platform::substringToIndex(text, n)), *font()).width + point.x <=
           limit;
  };
  // When even one unit does not fit, it is still returned so the caller makes progress.
  if (!fits(1)) return platform::substringToIndex(text, 1);
  std::size_t good = 1;
  std::size_t bad = 0;  // 0: no failing length found yet
  while (!bad) {
    std::size_t next = std::min(length - 1, good * 2);
    // Stops at length - 1 when every length up to it fits: for a 5-unit text, good goes 1, 2, 4,
    // and 4 is returned.
    if (next == good) return platform::substringToIndex(text, good);
    if (fits(next)) good = next;
    else bad = next;
  }
  // Bisects between a fitting and a failing length. For a 10-unit text where 6 units fit, doubling
  // leaves good 4 and bad 8; then 6 fits and 7 does not, so 6 units are returned.
  while (bad - good > 1) {
    std::size_t middle = good + (bad - good) / 2;
    if (fits(middle)) good = middle;
    else bad = middle;
  }
  return platform::substringToIndex(text, good);
}

void WordMarkLabel::drawRect(const CGRect&) { drawTextInRect(bounds()); }

void WordMarkLabel::drawTextInRect(const CGRect& rect) {
  if (!fontHashtag_) fontHashtag_ = font();
  if (!fontLink_) fontLink_ = font();
  // The records are cleared before the empty-text return, so an emptied label keeps no tap areas.
  touchLocations_.clear();
  touchWords_.clear();
  sizeLines_.clear();
  if (text().empty()) return;
  std::vector<std::string> words =
      platform::componentsSeparatedByCharactersInSet(htmlToText(text()), platform::CharacterSet::fromString(" \t"));
  auto context = platform::UIGraphicsGetCurrentContext();
  Layout(*this, context.get(), rect.size.width, rect.size.height).run(words);
}

void WordMarkLabel::touchesEnded(const platform::UITouchSet& touches, platform::UIEvent* event) {
  if (touches.empty() || touchLocations_.empty()) {
    UILabel::touchesEnded(touches, event);
    return;
  }
  CGPoint point = touches.front()->locationInView(this);
  bool hit = false;
  // The tap is tested against every recorded rectangle, with right and bottom edges excluded, and
  // each rectangle it falls in is reported.
  for (std::size_t i = 0; i < touchLocations_.size() && i < touchWords_.size(); ++i) {
    const CGRect& r = touchLocations_[i];
    if (point.x < r.origin.x || point.y < r.origin.y || point.x >= r.origin.x + r.size.width ||
        point.y >= r.origin.y + r.size.height)
      continue;
    hit = true;
    const std::string& word = touchWords_[i];
    // The kind comes from the recorded text's prefix, and both the delegate and the callback are
    // told, each only if set.
    std::string prefix = markPrefix(word);
    if (prefix == "@") {
      if (delegate_) delegate_->accountMarkClicked(word);
      if (callback_) callback_(WordMarkTypeMention, word);
    } else if (prefix == "#") {
      if (delegate_) delegate_->hashtagMarkClicked(word);
      if (callback_) callback_(WordMarkTypeHashtag, word);
    } else if (prefix == "http") {
      if (delegate_) delegate_->websiteClicked(word);
      if (callback_) callback_(WordMarkTypeLink, word);
    }
  }
  // A tap beside every mark is the label's own.
  if (!hit) UILabel::touchesEnded(touches, event);
}
