/*
 * Declares the button side of the remote-image loader. The setters take the button as a shared
 * pointer because their download callbacks keep only a weak reference to it. The getters and the
 * cancel and operation-filing functions take a plain reference. Each slot, meaning the image or
 * the background image of one control state, owns one cancellable operation filed under a string
 * key, and only image loads record their URL per state. The older names forward to the img_
 * functions, turning their older completion type into the current one.
 */
#pragma once

// Remote images for buttons, per control state: the image and the background image of each
// state load independently; a new load of a slot cancels the previous one of that slot.
// Meant for the main thread.

#include <memory>
#include <optional>
#include <string>

#include "network/images/ImgManager.h"
#include "network/images/UIImageView+WebCache.h"
#include "platform/foundation/Url.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIButton.h"

// "UIButtonImageOperation<state>" and "UIButtonBackgroundImageOperation<state>", the state in
// decimal.
std::string ImgButtonImageOperationKey(platform::UIControlState state);
// Used to file and cancel background loads; its prefix never matches the image key of any state.
std::string ImgButtonBackgroundImageOperationKey(platform::UIControlState state);

// Sets the placeholder as the state's image at once, then loads the URL into it. A missing URL
// answers "ImgErrorDomain" -1 and forgets the state's URL.
void img_setImageWithURL(const std::shared_ptr<platform::UIButton>& button, const std::optional<platform::Url>& url,
                         platform::UIControlState state, std::shared_ptr<platform::UIImage> placeholder = nullptr,
                         ImgLoadOptions options = 0, ImgSetImageCompletionBlock completed = nullptr);
// Without placeholder and with options 0; picked over the defaulted form when only a completion
// block is passed.
void img_setImageWithURL(const std::shared_ptr<platform::UIButton>& button, const std::optional<platform::Url>& url,
                         platform::UIControlState state, ImgSetImageCompletionBlock completed);
// Placeholder and completion block, with options 0.
void img_setImageWithURL(const std::shared_ptr<platform::UIButton>& button, const std::optional<platform::Url>& url,
                         platform::UIControlState state, std::shared_ptr<platform::UIImage> placeholder,
                         ImgSetImageCompletionBlock completed);

// The same for the state's background image (the URL storage is not touched).
void img_setBackgroundImageWithURL(const std::shared_ptr<platform::UIButton>& button,
                                   const std::optional<platform::Url>& url, platform::UIControlState state,
                                   std::shared_ptr<platform::UIImage> placeholder = nullptr, ImgLoadOptions options = 0,
                                   ImgSetImageCompletionBlock completed = nullptr);
// Background counterparts of the two short forms above, with the same defaults.
void img_setBackgroundImageWithURL(const std::shared_ptr<platform::UIButton>& button,
                                   const std::optional<platform::Url>& url, platform::UIControlState state,
                                   ImgSetImageCompletionBlock completed);
void img_setBackgroundImageWithURL(const std::shared_ptr<platform::UIButton>& button,
                                   const std::optional<platform::Url>& url, platform::UIControlState state,
                                   std::shared_ptr<platform::UIImage> placeholder,
                                   ImgSetImageCompletionBlock completed);

// The URL stored for the button's current state, else the normal state's.
std::optional<platform::Url> img_currentImageURL(platform::UIButton& button);
// Exact lookup for one state, with no fallback to the normal state; only URLs set through the
// image setter are found.
std::optional<platform::Url> img_imageURLForState(platform::UIButton& button, platform::UIControlState state);

// Files the operation under ImgButtonImageOperationKey(state) among the button's keyed operations,
// where img_cancelImageLoadForState for that state finds it.
void img_setImageLoadOperation(platform::UIButton& button, std::shared_ptr<ImgOperation> operation,
                               platform::UIControlState state);
// Cancels by key only; the URL stored for the state stays.
void img_cancelImageLoadForState(platform::UIButton& button, platform::UIControlState state);
// Background counterparts, keyed by ImgButtonBackgroundImageOperationKey(state).
void img_setBackgroundImageLoadOperation(platform::UIButton& button, std::shared_ptr<ImgOperation> operation,
                                         platform::UIControlState state);
void img_cancelBackgroundImageLoadForState(platform::UIButton& button, platform::UIControlState state);

// ---------------------------------------------------------------------------------------------
// Older names, forwarding to the functions above.

std::optional<platform::Url> currentImageURL(platform::UIButton& button);
std::optional<platform::Url> imageURLForState(platform::UIButton& button, platform::UIControlState state);
// No completion block, so a missing URL is not reported to anyone.
void setImageWithURL(const std::shared_ptr<platform::UIButton>& button, const std::optional<platform::Url>& url,
                     platform::UIControlState state, std::shared_ptr<platform::UIImage> placeholder = nullptr,
                     ImgLoadOptions options = 0);
// ImgSetImageCompletedBlock is the older completion type; the definitions wrap it with
// imgWrapOlderCompletion.
void setImageWithURL(const std::shared_ptr<platform::UIButton>& button, const std::optional<platform::Url>& url,
                     platform::UIControlState state, ImgSetImageCompletedBlock completed);
void setImageWithURL(const std::shared_ptr<platform::UIButton>& button, const std::optional<platform::Url>& url,
                     platform::UIControlState state, std::shared_ptr<platform::UIImage> placeholder,
                     ImgSetImageCompletedBlock completed);
void setImageWithURL(const std::shared_ptr<platform::UIButton>& button, const std::optional<platform::Url>& url,
                     platform::UIControlState state, std::shared_ptr<platform::UIImage> placeholder,
                     ImgLoadOptions options, ImgSetImageCompletedBlock completed);
// Background forms, with the same no-completion behaviour as the image forms above.
void setBackgroundImageWithURL(const std::shared_ptr<platform::UIButton>& button,
                               const std::optional<platform::Url>& url, platform::UIControlState state,
                               std::shared_ptr<platform::UIImage> placeholder = nullptr, ImgLoadOptions options = 0);
void setBackgroundImageWithURL(const std::shared_ptr<platform::UIButton>& button,
                               const std::optional<platform::Url>& url, platform::UIControlState state,
                               ImgSetImageCompletedBlock completed);
void setBackgroundImageWithURL(const std::shared_ptr<platform::UIButton>& button,
                               const std::optional<platform::Url>& url, platform::UIControlState state,
                               std::shared_ptr<platform::UIImage> placeholder, ImgSetImageCompletedBlock completed);
void setBackgroundImageWithURL(const std::shared_ptr<platform::UIButton>& button,
                               const std::optional<platform::Url>& url, platform::UIControlState state,
                               std::shared_ptr<platform::UIImage> placeholder, ImgLoadOptions options,
                               ImgSetImageCompletedBlock completed);
// Cancels the image load of the button's current state.
void cancelCurrentImageLoad(platform::UIButton& button);
// Unlike cancelCurrentImageLoad, this one takes the state explicitly and stops the background
// slot.
void cancelBackgroundImageLoadForState(platform::UIButton& button, platform::UIControlState state);
