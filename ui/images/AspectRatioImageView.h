#pragma once

// An image view for a remote image in a layout of fixed width: it loads the URL through the
// image loader, shows a loading picture meanwhile and an error picture on failure, and once
// the image is in, sets its height constraint so the height follows the image's aspect ratio
// at the view's current width. A tap on the loaded image and the end of a successful load are
// reported to the delegate. Main thread only.

#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/Url.h"
#include "platform/uikit/NSLayoutConstraint.h"
#include "platform/uikit/UIGestureRecognizer.h"
#include "platform/uikit/UIImageView.h"

class AspectRatioImageView;

// Both hooks optional (an empty function is a hook not implemented).
class AspectRatioImageViewDelegate {
 public:
  virtual ~AspectRatioImageViewDelegate() = default;
  std::function<void(AspectRatioImageView& view)> selected;
  std::function<void(AspectRatioImageView& view)> loadImageSuccess;
};

class AspectRatioImageView : public platform::UIImageView, public platform::UIGestureRecognizerDelegate {
 public:
  static std::shared_ptr<AspectRatioImageView> create(const platform::CGRect& frame = platform::CGRectZero);
  explicit AspectRatioImageView(const platform::CGRect& frame = platform::CGRectZero) : UIImageView(frame) {}

  // Starts the load and returns at once; call once per view.
  void setImageWithUrl(const std::optional<platform::Url>& url);
  // The tap recognizer's action.
  void tapGesture(platform::UIGestureRecognizer& recognizer);

  const std::shared_ptr<platform::NSLayoutConstraint>& constaintOfHeight() const { return heightConstraint_; }
  void setConstaintOfHeight(std::shared_ptr<platform::NSLayoutConstraint> c) { heightConstraint_ = std::move(c); }
  bool isLoading() const { return loading_; }
  void setIsLoading(bool loading) { loading_ = loading; }
  // Held weakly: the owner usually holds the view.
  std::shared_ptr<AspectRatioImageViewDelegate> subDelegate() const { return delegate_.lock(); }
  void setSubDelegate(std::weak_ptr<AspectRatioImageViewDelegate> d) { delegate_ = std::move(d); }

  std::string className() const override { return "AspectRatioImageView"; }

 private:
  void completeLoad(const std::shared_ptr<platform::UIImage>& image);

  std::shared_ptr<platform::NSLayoutConstraint> heightConstraint_;
  bool loading_ = false;
  std::weak_ptr<AspectRatioImageViewDelegate> delegate_;
};
