/*
 * Checks how Error builds its text and links errors together. The tests cover the localized
 * description with and without userInfo entries, the fixed string behind each userInfo key
 * constant, and errors nested one inside another through kUnderlyingErrorKey and Value wrappers.
 * They also cover the one-line description() format, which a Value holding the error reproduces.
 */
#include "platform/foundation/Error.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(ErrorTest, LocalizedDescriptionAndFallbacks) {
  EXPECT_EQ(Error::withDescription("NetHTTPErrorDomain", -1011, "Expected status code in (200-299), got 404")
                .localizedDescription(),
            "Expected status code in (200-299), got 404");
  // With no userInfo the description falls back to a generic sentence naming domain and code. The
  // apostrophe is U+2019, so an ASCII quote here would fail.
  EXPECT_EQ(Error("JAStoreError", -1).localizedDescription(),
            "The operation couldn\u2019t be completed. (JAStoreError error -1.)");
  // Only a failure reason: the platform puts it after the generic sentence.
  Error noInternet("JAStoreError", 3, Dictionary{{kLocalizedFailureReasonErrorKey, Value("No internet connection")}});
  EXPECT_EQ(noInternet.localizedDescription(), "The operation couldn\u2019t be completed. No internet connection");
  EXPECT_EQ(noInternet.localizedFailureReason(), "No internet connection");
  // An absent key reads as an empty string, not as a missing value.
  EXPECT_EQ(noInternet.localizedRecoverySuggestion(), "");
  Error suggested("D", 1, Dictionary{{kLocalizedRecoverySuggestionErrorKey, Value("{\"error\":1}")}});
  EXPECT_EQ(suggested.localizedRecoverySuggestion(), "{\"error\":1}");
}

TEST(ErrorTest, KeyNames) {
  EXPECT_STREQ(kLocalizedDescriptionKey, "NSLocalizedDescription");
  EXPECT_STREQ(kLocalizedFailureReasonErrorKey, "NSLocalizedFailureReason");
  EXPECT_STREQ(kLocalizedRecoverySuggestionErrorKey, "NSLocalizedRecoverySuggestion");
  EXPECT_STREQ(kUnderlyingErrorKey, "NSUnderlyingError");
  EXPECT_STREQ(kURLErrorFailingURLErrorKey, "NSErrorFailingURLKey");
  EXPECT_STREQ(kURLErrorFailingURLStringErrorKey, "NSErrorFailingURLStringKey");
}

TEST(ErrorTest, UnderlyingErrorsChainThroughValues) {
  Error first = Error::withDescription("X.JSON.ErrorDomain", 1, "first");
  Error second("X.JSON.ErrorDomain", 2,
               Dictionary{{kLocalizedDescriptionKey, Value("second")}, {kUnderlyingErrorKey, toValue(first)}});
  // The chain is third, then second, then first; each underlyingError() call unwraps one level out
  // of the Value stored under kUnderlyingErrorKey.
  Error third("X.JSON.ErrorDomain", 3, Dictionary{{kUnderlyingErrorKey, toValue(second)}});

  auto u = third.underlyingError();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->code, 2);
  ASSERT_TRUE(u->underlyingError().has_value());
  EXPECT_EQ(u->underlyingError()->localizedDescription(), "first");
  EXPECT_FALSE(first.underlyingError().has_value());

  // Errors inside values compare by content and survive copies of the containing value.
  Value held = toValue(second);
  Value copy = held;
  EXPECT_EQ(held, toValue(second));
  EXPECT_NE(held, toValue(first));
  EXPECT_EQ(errorFromValue(copy), second);
  // A Value that does not hold an error gives an empty optional rather than a default Error.
  EXPECT_FALSE(errorFromValue(Value("not an error")).has_value());
  EXPECT_EQ(held.asObject()->className(), "NSError");
}

TEST(ErrorTest, DescriptionText) {
  // With no description the quoted part reads (null), and the UserInfo part is left out entirely
  // when userInfo is empty.
  EXPECT_EQ(Error("test", 1).description(), "Error Domain=test Code=1 \"(null)\"");
  Error e("NetHTTPErrorDomain", -1016,
          Dictionary{{kLocalizedDescriptionKey, Value("Expected content type")},
                     {kURLErrorFailingURLErrorKey, Value("http://127.0.0.1/x")}});
  // Each userInfo entry is written as key=value after the quoted description, separated by a comma
  // and space inside braces.
  EXPECT_EQ(e.description(),
            "Error Domain=NetHTTPErrorDomain Code=-1016 \"Expected content type\" "
            "UserInfo={NSLocalizedDescription=Expected content type, NSErrorFailingURLKey=http://127.0.0.1/x}");
  EXPECT_EQ(toValue(e).description(), e.description());
}

}  // namespace
}  // namespace platform
