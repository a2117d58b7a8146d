#pragma once

// A flip container on a test host over test pages, its first page shown and settled.

#include <memory>

#include "tests/support/TestHost.h"
#include "tests/ui/FlipPages.h"
#include "ui/flip/LFFlipViewController.h"

namespace flip_test {

struct ShownFlip {
  tollivance_test::TestHost host;
  std::shared_ptr<Pages> pages;
  std::shared_ptr<LFFlipViewController> flip;
  ShownFlip(LFFlipViewControllerOrientation o, int count)
      : pages(std::make_shared<Pages>(count)), flip(std::make_shared<LFFlipViewController>(o)) {
    flip->setDataSource(pages);
    host.setRootViewController(flip);
    flip->setViewController(pages->pages[0], 0, false, nullptr);
    host.settle();
  }
};

}  // namespace flip_test
