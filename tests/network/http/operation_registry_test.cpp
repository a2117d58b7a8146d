// The operation classes of the HTTP layer are known by name to every program that links the
// layer. This file refers to no operation class but the client on purpose: a class that only
// registered itself from its own source file would be missing here.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "network/http/NetHTTPClient.h"
#include "platform/foundation/Url.h"

namespace {

struct RegistryCase {
  const char* className;
  const char* path;
};

class OperationRegistryTest : public ::testing::TestWithParam<RegistryCase> {};

TEST_P(OperationRegistryTest, TheClassIsKnownByNameAndMakesTheOperation) {
  auto client = NetHTTPClient::clientWithBaseURL(*platform::Url::URLWithString("http://127.0.0.1:9/api/"));
  ASSERT_TRUE(client->registerHTTPOperationClass(GetParam().className));
  auto request = client->requestWithMethod("GET", GetParam().path, std::nullopt);
  auto operation = client->HTTPRequestOperationWithRequest(request, nullptr, nullptr);
  ASSERT_NE(operation, nullptr);
  EXPECT_EQ(operation->className(), GetParam().className);
}

INSTANTIATE_TEST_SUITE_P(Classes, OperationRegistryTest,
                         ::testing::Values(RegistryCase{"NetImageRequestOperation", "photo.png"},
                                           RegistryCase{"NetPropertyListRequestOperation", "settings.plist"},
                                           RegistryCase{"NetXMLRequestOperation", "feed.xml"},
                                           RegistryCase{"NetJSONRequestOperation", "items.json"}),
                         [](const ::testing::TestParamInfo<RegistryCase>& info) {
                           return std::string(info.param.className);
                         });

}  // namespace
