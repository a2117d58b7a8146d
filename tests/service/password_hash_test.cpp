// Stored passwords are PBKDF2-HMAC-SHA-256 as OpenSSL computes it, for passwords of every
// length around the hash's block (longer ones are hashed into the key first) and any iteration
// count; forms made by OpenSSL itself are accepted, and nothing else.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "platform/crypto/Base64.h"
#include "service/ServiceCrypto.h"

namespace {

std::string openSslForm(const std::string& password, const platform::Data& salt, int iterations) {
  platform::Data hash(32);
  EXPECT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                              static_cast<int>(salt.size()), iterations, EVP_sha256(), 32, hash.data()),
            1);
  return "pbkdf2-sha256$" + std::to_string(iterations) + "$" + platform::base64Encode(salt) + "$" +
         platform::base64Encode(hash);
}

TEST(PasswordHashTest, SameAsOpenSslForEveryPasswordLengthAndIterationCount) {
  const std::vector<std::string> passwords = {"",
                                              "tollivance-u1",
                                              "密码 with spaces",
                                              std::string(63, 'p'),
                                              std::string(64, 'p'),
                                              std::string(65, 'p'),
                                              std::string(200, 'q'),
                                              std::string("nul\0inside", 10)};
  for (const std::string& password : passwords) {
    for (int iterations : {1, 2, 3, 1000}) {
      SCOPED_TRACE(std::to_string(password.size()) + " bytes, " + std::to_string(iterations) + " iterations");
      // The service's own form, checked against OpenSSL with its salt.
      const std::string stored = service::hashPassword(password, iterations);
      const std::string salt64 = stored.substr(stored.find('$', 14) + 1, stored.rfind('$') - stored.find('$', 14) - 1);
      auto salt = platform::base64Decode(salt64);
      ASSERT_TRUE(salt);
      EXPECT_EQ(stored, openSslForm(password, *salt, iterations));
      // OpenSSL's form, checked by the service.
      const std::string made = openSslForm(password, platform::Data{1, 2, 3, 4, 5, 6, 7, 8}, iterations);
      EXPECT_TRUE(service::verifyPassword(password, made));
      EXPECT_FALSE(service::verifyPassword(password + "x", made));
    }
  }
}

}  // namespace
