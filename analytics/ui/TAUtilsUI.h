#pragma once

// The analytics utilities that need the UI toolkit: view-tree dumps, image compositing, URL and
// telephone opening and the store sheet.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/graphics/UIImage.h"
#include "platform/uikit/UIView.h"
#include "platform/uikit/UIViewController.h"

class TAUtilsUI {
 public:
  // A line per view, "<prefix><description>", where the prefix repeats "|-" cut to `depth`
  // characters; a view with subviews is followed by theirs at depth + 2; every list of views ends
  // with an empty line. Written to standard output; the text is returned too.
  static std::string printViewHierarchy(const platform::UIView& view, int depth);  // the view's subviews
  static std::string printViews(const std::vector<std::shared_ptr<platform::UIView>>& views, int depth);

  // A new image of the base's size at the main screen's scale, not opaque: the base drawn at the
  // origin in its size, then the top image at the origin in its own size. nullptr without a base.
  static std::shared_ptr<platform::UIImage> addImage(const std::shared_ptr<platform::UIImage>& top,
                                                     const std::shared_ptr<platform::UIImage>& base);

  // Whether the application can open, or opens, the URL the text makes (through the platform's
  // URL opening: http(s), mailto and tel go to the desktop's opener).
  static bool canOpenUrl(const std::string& text);
  static bool openUrl(const std::string& text);
  // Opens "tel://<number>".
  static bool makingACall(const std::string& number);

  // The store's product sheet. There is no store on this platform: its class is not found, so
  // nothing happens and the completion is not called.
  static void presentStoreProductForApp(const std::string& identifier,
                                        const std::shared_ptr<platform::UIViewController>& presenting,
                                        std::function<void(bool, const platform::Error&)> completion);
};
