#pragma once

// Credentials, protection spaces, authentication challenges and the in-memory credential
// storage. Challenges are made for HTTP authentication (401 with a Basic or Digest
// "WWW-Authenticate"). TLS server trust is never handed to delegates: certificates are
// verified unless the request allows invalid certificates (URLRequest::allowsInvalidCertificates).

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/net/URLResponse.h"

namespace platform {

// Authentication methods (the platform's constant values).
inline constexpr char kURLAuthenticationMethodDefault[] = "NSURLAuthenticationMethodDefault";
inline constexpr char kURLAuthenticationMethodHTTPBasic[] = "NSURLAuthenticationMethodHTTPBasic";
inline constexpr char kURLAuthenticationMethodHTTPDigest[] = "NSURLAuthenticationMethodHTTPDigest";
inline constexpr char kURLAuthenticationMethodHTMLForm[] = "NSURLAuthenticationMethodHTMLForm";
inline constexpr char kURLAuthenticationMethodNTLM[] = "NSURLAuthenticationMethodNTLM";
inline constexpr char kURLAuthenticationMethodNegotiate[] = "NSURLAuthenticationMethodNegotiate";
inline constexpr char kURLAuthenticationMethodClientCertificate[] = "NSURLAuthenticationMethodClientCertificate";
inline constexpr char kURLAuthenticationMethodServerTrust[] = "NSURLAuthenticationMethodServerTrust";

enum class URLCredentialPersistence { None = 0, ForSession = 1, Permanent = 2, Synchronizable = 3 };

class URLCredential {
 public:
  URLCredential(std::string user, std::string password, URLCredentialPersistence persistence);
  static URLCredential credentialWithUser(std::string user, std::string password,
                                          URLCredentialPersistence persistence) {
    return URLCredential(std::move(user), std::move(password), persistence);
  }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  bool hasPassword() const { return true; }
  URLCredentialPersistence persistence() const { return persistence_; }
  friend bool operator==(const URLCredential& a, const URLCredential& b) {
    return a.user_ == b.user_ && a.password_ == b.password_ && a.persistence_ == b.persistence_;
  }

 private:
  std::string user_;
  std::string password_;
  URLCredentialPersistence persistence_;
};

class URLProtectionSpace {
 public:
  URLProtectionSpace(std::string host, int port, std::string protocol, std::optional<std::string> realm,
                     std::string authenticationMethod);
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "http" or "https".
  const std::string& protocol() const { return protocol_; }
  const std::optional<std::string>& realm() const { return realm_; }
  const std::string& authenticationMethod() const { return method_; }
  // https, or a Digest challenge.
  bool receivesCredentialSecurely() const;
  bool isProxy() const { return false; }
  friend bool operator==(const URLProtectionSpace& a, const URLProtectionSpace& b);
  friend bool operator<(const URLProtectionSpace& a, const URLProtectionSpace& b);

 private:
  std::string host_;
  int port_;
  std::string protocol_;
  std::optional<std::string> realm_;
  std::string method_;
};

class URLAuthenticationChallenge;

// Answers a challenge; the connection that made the challenge is the sender. The first answer
// counts, later ones are ignored. Any thread may answer, at any later time.
class URLAuthenticationChallengeSender {
 public:
  virtual ~URLAuthenticationChallengeSender() = default;
  // Sends the request again with the credential.
  virtual void useCredential(const URLCredential& credential, const URLAuthenticationChallenge& challenge) = 0;
  // Loads the 401 response (and its body) as the result.
  virtual void continueWithoutCredentialForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
  // Fails the connection with kURLErrorUserCancelledAuthentication.
  virtual void cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
  // The connection's own handling: the proposed (stored) credential on a first attempt when
  // credential storage is allowed, else the 401 response is loaded.
  virtual void performDefaultHandlingForAuthenticationChallenge(const URLAuthenticationChallenge& challenge) = 0;
  // Like performDefaultHandling (there is one protection space per challenge).
  virtual void rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge& challenge) = 0;
};

class URLAuthenticationChallenge {
 public:
  URLAuthenticationChallenge(URLProtectionSpace protectionSpace, std::optional<URLCredential> proposedCredential,
                             long previousFailureCount, std::shared_ptr<URLResponse> failureResponse,
                             std::optional<Error> error, std::shared_ptr<URLAuthenticationChallengeSender> sender);
  const URLProtectionSpace& protectionSpace() const { return space_; }
  // The default credential stored for the space, if any.
  const std::optional<URLCredential>& proposedCredential() const { return proposed_; }
  // How many times a credential was already refused for this space in this load.
  long previousFailureCount() const { return failures_; }
  // The 401 response.
  const std::shared_ptr<URLResponse>& failureResponse() const { return failureResponse_; }
  const std::optional<Error>& error() const { return error_; }
  const std::shared_ptr<URLAuthenticationChallengeSender>& sender() const { return sender_; }
  // Identifies the challenge for its sender.
  unsigned long long identifier() const { return id_; }
  void setIdentifier(unsigned long long id) { id_ = id; }

 private:
  URLProtectionSpace space_;
  std::optional<URLCredential> proposed_;
  long failures_;
  std::shared_ptr<URLResponse> failureResponse_;
  std::optional<Error> error_;
  std::shared_ptr<URLAuthenticationChallengeSender> sender_;
  unsigned long long id_ = 0;
};

// Process-wide credentials by protection space and user, kept in memory only (never written to
// disk whatever the persistence); credentials with persistence None are not stored. Emptied on
// every process reset. Thread-safe.
class URLCredentialStorage {
 public:
  static URLCredentialStorage& sharedCredentialStorage();

  // user -> credential.
  std::map<std::string, URLCredential> credentialsForProtectionSpace(const URLProtectionSpace& space) const;
  std::map<URLProtectionSpace, std::map<std::string, URLCredential>> allCredentials() const;
  void setCredential(const URLCredential& credential, const URLProtectionSpace& space);
  void removeCredential(const URLCredential& credential, const URLProtectionSpace& space);
  std::optional<URLCredential> defaultCredentialForProtectionSpace(const URLProtectionSpace& space) const;
  // Also stores the credential.
  void setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space);
  void removeAll();

 private:
  mutable std::mutex mutex_;
  std::map<URLProtectionSpace, std::map<std::string, URLCredential>> credentials_;
  std::map<URLProtectionSpace, std::string> defaults_;
};

}  // namespace platform
