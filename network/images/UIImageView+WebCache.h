#pragma once

// Remote images for image views: one call shows a placeholder, asks the shared image manager
// for the URL and puts the result into the view on the main thread. A new load cancels the
// view's previous load of the same slot, so a reused view never shows an image it asked for
// earlier. Meant for the main thread.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "network/images/ImgManager.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Url.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIImageView.h"

// (image, error, where it came from, the requested URL)
using ImgSetImageCompletionBlock =
    std::function<void(const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Error>& error,
                       ImgCacheLocation cacheType, const std::optional<platform::Url>& imageURL)>;
// The older shape without the URL.
using ImgSetImageCompletedBlock =
    std::function<void(const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Error>& error,
                       ImgCacheLocation cacheType)>;

// Slot keys of an image view's loads.
inline const std::string ImgImageViewImageLoadKey = "UIImageViewImageLoad";
inline const std::string ImgImageViewAnimationImagesKey = "UIImageViewAnimationImages";
inline const std::string ImgImageViewHighlightedImageKey = "highlightedImage";

// The image load (the shorter forms fill in no placeholder, options 0 and no blocks; pass a
// placeholder as a std::shared_ptr, since a bare nullptr cannot tell it from a block). Unless ImgDelayPlaceholder is
// set the placeholder shows at once (a null one clears the image); with it, only if the load fails. The completed block
// gets the final result once; partial images of a progressive load are shown as they come. A missing URL answers
// "ImgErrorDomain" -1 "Trying to load a nil url".
void img_setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                         std::shared_ptr<platform::UIImage> placeholder = nullptr, ImgLoadOptions options = 0,
                         ImgDownloaderProgressBlock progress = nullptr, ImgSetImageCompletionBlock completed = nullptr);
void img_setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                         ImgSetImageCompletionBlock completed);
void img_setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                         std::shared_ptr<platform::UIImage> placeholder, ImgSetImageCompletionBlock completed);
void img_setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                         std::shared_ptr<platform::UIImage> placeholder, ImgLoadOptions options,
                         ImgSetImageCompletionBlock completed);

// The image load with the image cached for the URL (memory, else disk, read now) as the
// placeholder, or the given placeholder when nothing is cached.
void img_setImageWithPreviousCachedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                                const std::optional<platform::Url>& url,
                                                std::shared_ptr<platform::UIImage> placeholder, ImgLoadOptions options,
                                                ImgDownloaderProgressBlock progress,
                                                ImgSetImageCompletionBlock completed);

// The URL of the view's last image load (nullopt after a load without URL).
std::optional<platform::Url> img_imageURL(platform::UIImageView& view);

// Loads every URL and appends each image to the animation images as its download finishes
// (not in URL order), restarting the animation each time.
void img_setAnimationImagesWithURLs(const std::shared_ptr<platform::UIImageView>& view,
                                    const std::vector<platform::Url>& urls);

void img_cancelCurrentImageLoad(platform::UIImageView& view);
void img_cancelCurrentAnimationImagesLoad(platform::UIImageView& view);

// The highlighted image: no placeholder, no stored URL.
void img_setHighlightedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                    const std::optional<platform::Url>& url, ImgLoadOptions options = 0,
                                    ImgDownloaderProgressBlock progress = nullptr,
                                    ImgSetImageCompletionBlock completed = nullptr);
void img_setHighlightedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                    const std::optional<platform::Url>& url, ImgSetImageCompletionBlock completed);
void img_setHighlightedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                    const std::optional<platform::Url>& url, ImgLoadOptions options,
                                    ImgSetImageCompletionBlock completed);
void img_cancelCurrentHighlightedImageLoad(platform::UIImageView& view);

// ---------------------------------------------------------------------------------------------
// Older names, forwarding to the functions above.

std::optional<platform::Url> imageURL(platform::UIImageView& view);
void setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                     std::shared_ptr<platform::UIImage> placeholder = nullptr, ImgLoadOptions options = 0);
void setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                     ImgSetImageCompletedBlock completed);
void setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                     std::shared_ptr<platform::UIImage> placeholder, ImgSetImageCompletedBlock completed);
void setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                     std::shared_ptr<platform::UIImage> placeholder, ImgLoadOptions options,
                     ImgSetImageCompletedBlock completed);
void setImageWithURL(const std::shared_ptr<platform::UIImageView>& view, const std::optional<platform::Url>& url,
                     std::shared_ptr<platform::UIImage> placeholder, ImgLoadOptions options,
                     ImgDownloaderProgressBlock progress, ImgSetImageCompletedBlock completed);
void cancelCurrentImageLoad(platform::UIImageView& view);
void cancelCurrentArrayLoad(platform::UIImageView& view);
void setAnimationImagesWithURLs(const std::shared_ptr<platform::UIImageView>& view,
                                const std::vector<platform::Url>& urls);

void setHighlightedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                const std::optional<platform::Url>& url, ImgLoadOptions options = 0);
void setHighlightedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                const std::optional<platform::Url>& url, ImgSetImageCompletedBlock completed);
void setHighlightedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                const std::optional<platform::Url>& url, ImgLoadOptions options,
                                ImgSetImageCompletedBlock completed);
void setHighlightedImageWithURL(const std::shared_ptr<platform::UIImageView>& view,
                                const std::optional<platform::Url>& url, ImgLoadOptions options,
                                ImgDownloaderProgressBlock progress, ImgSetImageCompletedBlock completed);
void cancelCurrentHighlightedImageLoad(platform::UIImageView& view);
