/*
 * Implements HTTP authentication value types and a process-wide, mutex-guarded credential store.
 * URLCredentialStorage keeps two maps keyed by protection space: one maps each user name to its
 * credential, and the other maps each space to its default user name. Default lookups always
 * resolve through the first map. The shared store is created once, never destroyed, and emptied by
 * a process-reset hook.
 */
#include "platform/net/URLAuthentication.h"

#include <tuple>

#include "platform/foundation/Sandbox.h"
#include "platform/net/HTTPText.h"

namespace platform {

URLCredential::URLCredential(std::string user, std::string password, URLCredentialPersistence persistence)
    : user_(std::move(user)), password_(std::move(password)), persistence_(persistence) {}

URLProtectionSpace::URLProtectionSpace(std::string host, int port, std::string protocol,
                                       std::optional<std::string> realm, std::string authenticationMethod)
    : host_(std::move(host)),
      port_(port),
      protocol_(std::move(protocol)),
      realm_(std::move(realm)),
      method_(std::move(authenticationMethod)) {}

bool URLProtectionSpace::receivesCredentialSecurely() const {
  // Both tests are exact string comparisons. An https space with any method, or a Digest space
  // over http, gives true; "HTTPS" with Basic gives false.
  return protocol_ == "https" || method_ == kURLAuthenticationMethodHTTPDigest;
}

bool operator==(const URLProtectionSpace& a, const URLProtectionSpace& b) {
  return headerNameEquals(a.host_, b.host_) && a.port_ == b.port_ && a.protocol_ == b.protocol_ &&
         a.realm_ == b.realm_ && a.method_ == b.method_;
}

bool operator<(const URLProtectionSpace& a, const URLProtectionSpace& b) {
  using net_internal::asciiLowercase;
  // Lowercasing the hosts makes the map ordering ignore host letter case. So Example.com and
  // example.com with equal port, protocol, realm and method are a single storage key. A missing
  // realm sorts before any realm string.
  return std::make_tuple(asciiLowercase(a.host_), a.port_, a.protocol_, a.realm_, a.method_) <
         std::make_tuple(asciiLowercase(b.host_), b.port_, b.protocol_, b.realm_, b.method_);
}

URLAuthenticationChallenge::URLAuthenticationChallenge(URLProtectionSpace protectionSpace,
                                                       std::optional<URLCredential> proposedCredential,
                                                       long previousFailureCount,
                                                       std::shared_ptr<URLResponse> failureResponse,
                                                       std::optional<Error> error,
                                                       std::shared_ptr<URLAuthenticationChallengeSender> sender)
    : space_(std::move(protectionSpace)),
      proposed_(std::move(proposedCredential)),
      failures_(previousFailureCount),
      failureResponse_(std::move(failureResponse)),
      error_(std::move(error)),
      sender_(std::move(sender)) {}

URLCredentialStorage& URLCredentialStorage::sharedCredentialStorage() {
  // The storage is never deleted, so both the returned reference and the pointer captured by the
  // reset hook stay valid at exit. Static initialization runs the lambda once, even when several
  // threads call this first at the same time.
  static URLCredentialStorage* storage = [] {
    auto* s = new URLCredentialStorage();
    registerProcessReset([s] { s->removeAll(); });
    return s;
  }();
  return *storage;
}

std::map<std::string, URLCredential> URLCredentialStorage::credentialsForProtectionSpace(
    const URLProtectionSpace& space) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = credentials_.find(space);
  if (it == credentials_.end()) return {};
  return it->second;
}

std::map<URLProtectionSpace, std::map<std::string, URLCredential>> URLCredentialStorage::allCredentials() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return credentials_;
}

void URLCredentialStorage::setCredential(const URLCredential& credential, const URLProtectionSpace& space) {
  // A credential with persistence None is dropped before the lock is taken. A stored credential
  // for the same user in this space is replaced, password included.
  if (credential.persistence() == URLCredentialPersistence::None) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto& users = credentials_[space];
  users.insert_or_assign(credential.user(), credential);
}

void URLCredentialStorage::removeCredential(const URLCredential& credential, const URLProtectionSpace& space) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = credentials_.find(space);
  if (it == credentials_.end()) return;
  // Credentials are matched by user name only, so a credential with a different password still
  // removes the stored entry. A space left with no users is dropped from the map, and the default
  // is cleared only when it named this user.
  it->second.erase(credential.user());
  if (it->second.empty()) credentials_.erase(it);
  auto d = defaults_.find(space);
  if (d != defaults_.end() && d->second == credential.user()) defaults_.erase(d);
}

std::optional<URLCredential> URLCredentialStorage::defaultCredentialForProtectionSpace(
    const URLProtectionSpace& space) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto d = defaults_.find(space);
  // The default holds only a user name. It yields a credential only while that user is still
  // stored for the space.
  if (d == defaults_.end()) return std::nullopt;
  auto it = credentials_.find(space);
  if (it == credentials_.end()) return std::nullopt;
  auto c = it->second.find(d->second);
  if (c == it->second.end()) return std::nullopt;
  return c->second;
}

void URLCredentialStorage::setDefaultCredential(const URLCredential& credential, const URLProtectionSpace& space) {
  if (credential.persistence() == URLCredentialPersistence::None) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Storing the credential as well keeps the default user backed by an entry. Removing that user
  // later clears both.
  credentials_[space].insert_or_assign(credential.user(), credential);
  defaults_[space] = credential.user();
}

void URLCredentialStorage::removeAll() {
  std::lock_guard<std::mutex> lock(mutex_);
  credentials_.clear();
  defaults_.clear();
}

}  // namespace platform
