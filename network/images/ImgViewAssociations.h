#pragma once

// What the loading categories keep per view, in place of objects associated with the view:
// held in a side table keyed by the view's identity, dropped once the view is gone.

#include <map>
#include <optional>
#include <string>

#include "network/images/UIImageView+WebCache.h"
#include "network/images/UIView+WebCacheOperation.h"
#include "platform/foundation/Url.h"
#include "platform/uikit/UIControl.h"
#include "platform/uikit/UIView.h"

struct ImgViewAssociation {
  std::map<std::string, ImgLoadOperationSlot> operations;
  // Image views: the URL of the last image load.
  std::optional<platform::Url> imageURL;
  // Buttons: the URL of each state's image.
  std::map<platform::UIControlState, platform::Url> imageURLStorage;
};

// The view's record, created on first use. Main thread only.
ImgViewAssociation& imgAssociationFor(platform::UIView& view);

// The older completion form (without the URL) as the current one.
inline ImgSetImageCompletionBlock imgWrapOlderCompletion(ImgSetImageCompletedBlock completed) {
  if (!completed) return nullptr;
  return [completed](const std::shared_ptr<platform::UIImage>& image, const std::optional<platform::Error>& error,
                     ImgCacheLocation cacheType,
                     const std::optional<platform::Url>&) { completed(image, error, cacheType); };
}
