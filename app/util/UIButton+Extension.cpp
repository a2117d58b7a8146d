/*
 * Configures an existing button in place: its frame, the named background images for the normal
 * and highlighted states, and a touch-up-inside action bound to the target.
 */
#include "app/util/UIButton+Extension.h"

#include "platform/graphics/UIImage.h"

void setButtonWithFrame(platform::UIButton& button, const platform::CGRect& frame, const std::string& normalImageName,
                        const std::string& highlightImageName, const void* target, platform::UIControl::Action action) {
  using namespace platform;
  button.setFrame(frame);
  button.setBackgroundImage(UIImage::imageNamed(normalImageName), UIControlStateNormal);
  button.setBackgroundImage(UIImage::imageNamed(highlightImageName), UIControlStateHighlighted);
  // The action is moved into the registration.
  button.addTarget(target, std::move(action), UIControlEventTouchUpInside);
}
