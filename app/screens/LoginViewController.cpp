#include "app/screens/LoginViewController.h"

#include "platform/uikit/UIColor.h"
#include "platform/uikit/UIFont.h"
#include "platform/uikit/UILabel.h"

using namespace platform;

LoginViewController::LoginViewController() { setTitle("Tollivance"); }

void LoginViewController::viewDidLoad() {
  auto root = view();
  root->setBackgroundColor(UIColor::whiteColor());
  const CGRect bounds = root->bounds();
  auto name = UILabel::create(CGRectMake(0, bounds.size.height / 2 - 30, bounds.size.width, 60));
  name->setText(title());
  name->setFont(UIFont::boldSystemFontOfSize(28));
  name->setTextAlignment(NSTextAlignment::Center);
  name->setTextColor(UIColor::darkGrayColor());
  name->setAutoresizingMask(UIViewAutoresizingFlexibleWidth | UIViewAutoresizingFlexibleTopMargin |
                            UIViewAutoresizingFlexibleBottomMargin);
  root->addSubview(name);
}
