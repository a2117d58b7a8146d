// The real service's stop signals: SIGINT set aside by whoever started it (the launcher, for the
// terminal's Ctrl-C) leaves it serving; SIGTERM stops it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "platform/foundation/Sandbox.h"
#include "tests/support/ChildProcess.h"

namespace {

using tollivance_test::ChildProcess;

// Whether the service on the port answers a request.
bool answers(int port) {
  httplib::Client client("127.0.0.1", port);
  auto answer = client.Get("/");
  return static_cast<bool>(answer);
}

TEST(ServiceSignals, SIGINTIgnoredAtStartLeavesItServingAndSIGTERMStopsIt) {
  const std::filesystem::path root = platform::Sandbox::root();
  const auto data = root / "service-data";
  const std::string start =
      std::string("trap '' INT; exec '") + TOLLIVANCE_SERVICE + "' --port 0 --data '" + data.string() + "'";
  ChildProcess service({"/bin/sh", "-c", start}, {{"HOME", root.string()}}, true);
  ASSERT_TRUE(service.waitForOutput("/\n", 60)) << service.output();
  const std::string& out = service.output();
  const int port = std::atoi(out.c_str() + out.find("http://127.0.0.1:") + 17);
  ASSERT_TRUE(answers(port));

  // Ignored, and not blocked by its main thread (which a signal sent to the process is judged by),
  // a SIGINT is dropped as it is sent: nothing is queued for a waiting thread to take.
  EXPECT_NE(tollivance_test::signalSet(service.pid(), "SigIgn") & tollivance_test::signalBit(SIGINT), 0u);
  EXPECT_EQ(tollivance_test::signalSet(service.pid(), "SigBlk") & tollivance_test::signalBit(SIGINT), 0u);
  ASSERT_EQ(::kill(service.pid(), SIGINT), 0);
  EXPECT_TRUE(answers(port)) << service.output();
  EXPECT_TRUE(::kill(service.pid(), 0) == 0 && answers(port));

  ASSERT_EQ(::kill(service.pid(), SIGTERM), 0);
  EXPECT_EQ(service.wait(120), 0) << service.output();
}

}  // namespace
