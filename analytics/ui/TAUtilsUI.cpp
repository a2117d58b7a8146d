/*
 * Builds indented text dumps of view trees and prints them to standard output, draws one image
 * over another in an offscreen context, and opens URLs through the shared application. Both dump
 * entries clamp a negative depth to 0 and share one recursion.
 */
#include "analytics/ui/TAUtilsUI.h"

#include <algorithm>
#include <cstdio>

#include "platform/foundation/Url.h"
#include "platform/graphics/UIGraphics.h"
#include "platform/uikit/UIApplication.h"

namespace {

// Even positions get '|' and odd ones '-', so depth 5 gives "|-|-|"; depth 0 gives an empty
// prefix.
std::string prefix(int depth) {
  std::string out;
  for (int i = 0; i < depth; ++i) out += i % 2 == 0 ? '|' : '-';
  return out;
}

// Null entries are skipped. Children go two characters deeper, one more "|-" pair. Every list ends
// with an empty line, nested ones too, so a view's children are followed by a blank line before
// its next sibling.
std::string dumpViews(const std::vector<std::shared_ptr<platform::UIView>>& views, int depth) {
  std::string out;
  for (const auto& view : views) {
    if (!view) continue;
    out += prefix(depth) + view->description() + "\n";
    if (!view->subviews().empty()) out += dumpViews(view->subviews(), depth + 2);
  }
  return out + "\n";
}

std::string printed(std::string text) {
  // Flushing makes the dump appear at once even when standard output is buffered.
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  return text;
}

}  // namespace

std::string TAUtilsUI::printViewHierarchy(const platform::UIView& view, int depth) {
  return printed(dumpViews(view.subviews(), std::max(depth, 0)));
}

std::string TAUtilsUI::printViews(const std::vector<std::shared_ptr<platform::UIView>>& views, int depth) {
  return printed(dumpViews(views, std::max(depth, 0)));
}

std::shared_ptr<platform::UIImage> TAUtilsUI::addImage(const std::shared_ptr<platform::UIImage>& top,
                                                       const std::shared_ptr<platform::UIImage>& base) {
  if (!base) return nullptr;
  const platform::CGSize size = base->size();
  platform::UIGraphicsBeginImageContextWithOptions(size, false, 0);
  // The draws go into the context begun above. A top image larger than the base is clipped to the
  // base's size, and a null top leaves a plain copy of the base.
  base->drawInRect(platform::CGRect{{0, 0}, size});
  if (top) top->drawInRect(platform::CGRect{{0, 0}, top->size()});
  auto image = platform::UIGraphicsGetImageFromCurrentImageContext();
  platform::UIGraphicsEndImageContext();
  return image;
}

bool TAUtilsUI::canOpenUrl(const std::string& text) {
  const auto url = platform::Url::URLWithString(text);
  const auto application = platform::UIApplication::sharedApplication();
  // Text that makes no URL, or a missing shared application, answers false without asking.
  return url && application && application->canOpenURL(*url);
}

bool TAUtilsUI::openUrl(const std::string& text) {
  const auto url = platform::Url::URLWithString(text);
  const auto application = platform::UIApplication::sharedApplication();
  return url && application && application->openURL(*url);
}

bool TAUtilsUI::makingACall(const std::string& number) { return openUrl("tel://" + number); }

void TAUtilsUI::presentStoreProductForApp(const std::string& identifier,
                                          const std::shared_ptr<platform::UIViewController>& presenting,
                                          std::function<void(bool, const platform::Error&)> completion) {
  // The store's controller class is looked up by name and does not exist here.
  (void)identifier;
  (void)presenting;
  (void)completion;
}
