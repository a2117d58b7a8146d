/*
 * Binds remote images to a button's per-state image and background-image slots. Each setter first
 * shows the placeholder and cancels the slot's running load. For a missing URL it reports the
 * nil-URL error on the main thread. Otherwise it starts a shared-manager download through load,
 * whose callback writes into the slot through the apply function, and files the returned operation
 * under a key built from slot and state, so the next call for that slot can cancel it. Only the
 * foreground image records its URL per state in the button's association storage, which the URL
 * getters read.
 */
#include "network/images/UIButton+WebCache.h"

#include "network/images/ImgMainThread.h"
#include "network/images/ImgViewAssociations.h"
#include "network/images/UIView+WebCacheOperation.h"

using namespace platform;

namespace {

// Shared nil-URL answer: the completion, if one was given, receives no image, imgNilURLError(),
// cache location None and no URL, and it is run through runOnMain so it lands on the main thread.
void answerNilURL(const ImgSetImageCompletionBlock& completed) {
  platform::runOnMain([completed] {
    if (completed) completed(nullptr, imgNilURLError(), ImgCacheLocation::None, std::nullopt);
  });
}

// The manager request whose result goes into the button through `apply`.
std::shared_ptr<ImgOperation> load(const std::shared_ptr<UIButton>& button, const Url& url, ImgLoadOptions options,
                                   ImgSetImageCompletionBlock completed,
                                   std::function<void(UIButton&, const std::shared_ptr<UIImage>&)> apply) {
  // Only a weak reference goes into the callback, so a pending download does not keep the button
  // alive, and a button freed in the meantime makes the callback do nothing.
  std::weak_ptr<UIButton> weakButton = button;
  return ImgManager::sharedManager()->downloadImageWithURL(
      url, options, nullptr,
      [weakButton, completed, url, apply](const std::shared_ptr<UIImage>& image, const std::optional<Error>& error,
                                          ImgCacheLocation cacheType, bool finished, const std::optional<Url>&) {
        // Checked before hopping to the main thread so a freed button costs no hop; the lock below
        // checks again because the button can go away in between.
        if (weakButton.expired()) return;
        // Waiting until the block has run is what lets it capture by reference: image, error and
        // the other callback arguments stay alive until it returns.
        platform::runOnMainAndWait([&] {
          auto strongButton = weakButton.lock();
          if (!strongButton) return;
          // apply runs for every callback that carries an image, finished or not, while the
          // completion below runs only on a finished one; a callback without an image leaves the
          // slot's current content, such as the placeholder, in place.
          if (image) apply(*strongButton, image);
          if (finished && completed) completed(image, error, cacheType, url);
        });
      });
}

}  // namespace

// Keys differ per slot and per state: state 4, for example, gives UIButtonImageOperation4 here and
// UIButtonBackgroundImageOperation4 below, so the two slots of one state, and one slot of two
// states, never cancel each other.
std::string ImgButtonImageOperationKey(UIControlState state) {
  return "UIButtonImageOperation" + std::to_string(state);
}

std::string ImgButtonBackgroundImageOperationKey(UIControlState state) {
  return "UIButtonBackgroundImageOperation" + std::to_string(state);
}

void img_setImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url, UIControlState state,
                         std::shared_ptr<UIImage> placeholder, ImgLoadOptions options,
                         ImgSetImageCompletionBlock completed) {
  // The placeholder goes into the state's image slot before anything else, nullptr included.
  button->setImage(std::move(placeholder), state);
  // Cancelling by this state's image key stops only the earlier image load of this state;
  // background loads and other states keep running.
  img_cancelImageLoadForState(*button, state);
  // Reference into the button's association storage, a map from control state to URL that only
  // this function writes.
  auto& storage = imgAssociationFor(*button).imageURLStorage;
  if (!url) {
    // Erasing keeps img_imageURLForState from reporting the URL of a load that was just replaced.
    storage.erase(state);
    answerNilURL(completed);
    return;
  }
  // insert_or_assign replaces an earlier URL of the same state instead of keeping the first one.
  storage.insert_or_assign(state, *url);
  auto operation = load(button, *url, options, std::move(completed),
                        [state](UIButton& b, const std::shared_ptr<UIImage>& image) { b.setImage(image, state); });
  // Filed after the download starts, under the same key cancelled above, so the next call for this
  // state finds and cancels this operation.
  img_setImageLoadOperation(*button, operation, state);
}

void img_setImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url, UIControlState state,
                         ImgSetImageCompletionBlock completed) {
  // Short form with no placeholder and options 0; the next overload keeps the placeholder and also
  // passes options 0.
  img_setImageWithURL(button, url, state, nullptr, 0, std::move(completed));
}

void img_setImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url, UIControlState state,
                         std::shared_ptr<UIImage> placeholder, ImgSetImageCompletionBlock completed) {
  img_setImageWithURL(button, url, state, std::move(placeholder), 0, std::move(completed));
}

void img_setBackgroundImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url,
                                   UIControlState state, std::shared_ptr<UIImage> placeholder, ImgLoadOptions options,
                                   ImgSetImageCompletionBlock completed) {
  // Cancels the state's earlier background load before the placeholder is set. Neither branch
  // below reads or writes the per-state URL map.
  img_cancelBackgroundImageLoadForState(*button, state);
  button->setBackgroundImage(std::move(placeholder), state);
  if (!url) {
    answerNilURL(completed);
    return;
  }
  auto operation =
      load(button, *url, options, std::move(completed),
           [state](UIButton& b, const std::shared_ptr<UIImage>& image) { b.setBackgroundImage(image, state); });
  // Filed under the background key, so it never cancels or replaces the state's foreground image
  // load.
  img_setBackgroundImageLoadOperation(*button, operation, state);
}

void img_setBackgroundImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url,
                                   UIControlState state, ImgSetImageCompletionBlock completed) {
  img_setBackgroundImageWithURL(button, url, state, nullptr, 0, std::move(completed));
}

void img_setBackgroundImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url,
                                   UIControlState state, std::shared_ptr<UIImage> placeholder,
                                   ImgSetImageCompletionBlock completed) {
  img_setBackgroundImageWithURL(button, url, state, std::move(placeholder), 0, std::move(completed));
}

std::optional<Url> img_currentImageURL(UIButton& button) {
  // Only the image slot's URLs live in the storage; a button whose loads were all background loads
  // gets nullopt here.
  if (auto url = img_imageURLForState(button, button.state())) return url;
  return img_imageURLForState(button, UIControlStateNormal);
}

// Exact lookup with no normal-state fallback; it returns a copy of the stored URL, or nullopt when
// the state has none.
std::optional<Url> img_imageURLForState(UIButton& button, UIControlState state) {
  const auto& storage = imgAssociationFor(button).imageURLStorage;
  auto it = storage.find(state);
  if (it == storage.end()) return std::nullopt;
  return it->second;
}

void img_setImageLoadOperation(UIButton& button, std::shared_ptr<ImgOperation> operation, UIControlState state) {
  // The cast selects the view-level overload that files operations by string key, the same
  // registry that img_cancelImageLoadOperationWithKey reads when cancelling.
  img_setImageLoadOperation(static_cast<UIView&>(button), std::move(operation), ImgButtonImageOperationKey(state));
}

void img_cancelImageLoadForState(UIButton& button, UIControlState state) {
  img_cancelImageLoadOperationWithKey(button, ImgButtonImageOperationKey(state));
}

void img_setBackgroundImageLoadOperation(UIButton& button, std::shared_ptr<ImgOperation> operation,
                                         UIControlState state) {
  img_setImageLoadOperation(static_cast<UIView&>(button), std::move(operation),
                            ImgButtonBackgroundImageOperationKey(state));
}

void img_cancelBackgroundImageLoadForState(UIButton& button, UIControlState state) {
  img_cancelImageLoadOperationWithKey(button, ImgButtonBackgroundImageOperationKey(state));
}

// ---------------------------------------------------------------------------------------------
// Older names

std::optional<Url> currentImageURL(UIButton& button) { return img_currentImageURL(button); }
std::optional<Url> imageURLForState(UIButton& button, UIControlState state) {
  return img_imageURLForState(button, state);
}

// Without a completion block nothing is called back, not even for a missing URL, because
// answerNilURL checks for an empty block.
void setImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url, UIControlState state,
                     std::shared_ptr<UIImage> placeholder, ImgLoadOptions options) {
  img_setImageWithURL(button, url, state, std::move(placeholder), options, nullptr);
}
void setImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url, UIControlState state,
                     ImgSetImageCompletedBlock completed) {
  // imgWrapOlderCompletion adapts the older completion type to ImgSetImageCompletionBlock, so
  // every older form runs through the single implementation above.
  img_setImageWithURL(button, url, state, nullptr, 0, imgWrapOlderCompletion(std::move(completed)));
}
void setImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url, UIControlState state,
                     std::shared_ptr<UIImage> placeholder, ImgSetImageCompletedBlock completed) {
  img_setImageWithURL(button, url, state, std::move(placeholder), 0, imgWrapOlderCompletion(std::move(completed)));
}
void setImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url, UIControlState state,
                     std::shared_ptr<UIImage> placeholder, ImgLoadOptions options,
                     ImgSetImageCompletedBlock completed) {
  img_setImageWithURL(button, url, state, std::move(placeholder), options,
                      imgWrapOlderCompletion(std::move(completed)));
}
// Background form with no completion: a missing URL goes unreported here as well.
void setBackgroundImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url,
                               UIControlState state, std::shared_ptr<UIImage> placeholder, ImgLoadOptions options) {
  img_setBackgroundImageWithURL(button, url, state, std::move(placeholder), options, nullptr);
}
void setBackgroundImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url,
                               UIControlState state, ImgSetImageCompletedBlock completed) {
  img_setBackgroundImageWithURL(button, url, state, nullptr, 0, imgWrapOlderCompletion(std::move(completed)));
}
void setBackgroundImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url,
                               UIControlState state, std::shared_ptr<UIImage> placeholder,
                               ImgSetImageCompletedBlock completed) {
  img_setBackgroundImageWithURL(button, url, state, std::move(placeholder), 0,
                                imgWrapOlderCompletion(std::move(completed)));
}
void setBackgroundImageWithURL(const std::shared_ptr<UIButton>& button, const std::optional<Url>& url,
                               UIControlState state, std::shared_ptr<UIImage> placeholder, ImgLoadOptions options,
                               ImgSetImageCompletedBlock completed) {
  img_setBackgroundImageWithURL(button, url, state, std::move(placeholder), options,
                                imgWrapOlderCompletion(std::move(completed)));
}
// Reads the button's state at the moment of the call; image loads started for other states, and
// every background load, keep running.
void cancelCurrentImageLoad(UIButton& button) { img_cancelImageLoadForState(button, button.state()); }
void cancelBackgroundImageLoadForState(UIButton& button, UIControlState state) {
  img_cancelBackgroundImageLoadForState(button, state);
}
