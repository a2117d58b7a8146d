#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dispatch/MainThread.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/foundation/Contract.h"
#include "platform/quartz/CACompositor.h"
#include "platform/quartz/CALayer.h"
#include "platform/quartz/CATransform3D.h"

using namespace platform;

namespace {

void onAnotherThread(const std::function<void()>& work) { std::thread(work).join(); }

void compositeSmallLayer() {
  auto layer = CALayer::layer();
  layer->setBounds(CGRectMake(0, 0, 4, 4));
  std::vector<std::uint32_t> pixels(16);
  CACompositor::composite(*layer, pixels.data(), 4, 4, 16, CATransform3DIdentity, 1);
}

#if defined(TOLLIVANCE_CONTRACTS) && TOLLIVANCE_CONTRACTS

// A broken contract names the condition and where it is, then aborts.
TEST(ContractDeathTest, ABrokenContractSaysWhatAndWhereAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    const char* message;
  };
  const Case cases[] = {
      {"a stated precondition", [] { TOLLIVANCE_EXPECTS(1 + 1 == 3); },
       "contract_test.cpp:[0-9]+: .*contract violated: 1 \\+ 1 == 3"},
      {"main-thread code on a worker",
       [] {
         RunLoop::main();  // the test thread is the main one
         onAnotherThread(compositeSmallLayer);
       },
       "CACompositor.cpp:[0-9]+: composite: contract violated: called on the main thread"},
      {"a tree change on a layer no shared_ptr owns",
       [] {
         CALayer unowned;
         unowned.addSublayer(CALayer::layer());
       },
       "CALayer.cpp:[0-9]+: .*contract violated: !weak_from_this\\(\\).expired\\(\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(c.breakIt(), c.message);
  }
}

#endif

// Kept contracts cost nothing to the caller: on the main thread, and on any thread before one
// has become the main one, main-thread code runs.
TEST(Contract, MainThreadCodeRunsOnTheMainThread) {
  RunLoop::main();
  compositeSmallLayer();
  bool ran = false;
  runOnMainAndWait([&] {
    TOLLIVANCE_EXPECTS_MAIN_THREAD();
    ran = true;
  });
  EXPECT_TRUE(ran);
}

}  // namespace
