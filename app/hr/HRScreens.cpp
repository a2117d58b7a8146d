#include "app/hr/HRScreens.h"

// Plain screens until the HR screens exist.

std::shared_ptr<platform::UIViewController> makeSlipListScreen(DataElementPtr) {
  return std::make_shared<platform::UIViewController>();
}

std::shared_ptr<platform::UIViewController> makeCertificateRequestScreen(DataElementPtr) {
  return std::make_shared<platform::UIViewController>();
}
