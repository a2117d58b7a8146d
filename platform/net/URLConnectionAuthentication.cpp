// Authentication challenges: a 401 with a Basic or Digest challenge becomes a challenge for
// the delegate (or the default handling), answered through the connection's State as sender
// from any thread; the answer resends with the credential or loads the 401 as the result.

#include "platform/net/URLConnectionEngine.h"

namespace platform::net_internal {

// Finds the Basic and Digest challenges in a WWW-Authenticate value and prefers Digest wherever it
// stands. The realm is read only after the chosen scheme's name. For example, `Basic realm="a",
// Digest realm="b", nonce="x"` gives Digest with realm b. The result is nullopt when neither
// scheme appears, and that includes an empty field.
std::optional<ChallengeInfo> parseWWWAuthenticate(const std::string& field) {
  // Several challenges may be joined with ", "; a scheme name starts the field or follows a
  // comma and is followed by a space (or ends the field).
  struct Found {
    std::string scheme;
    std::size_t paramsStart;
  };
  std::vector<Found> found;
  std::size_t i = 0;
  // With an empty field, the first pass finds no token and no comma, so the loop stops at once.
  while (i <= field.size()) {
    std::size_t b = i;
    while (b < field.size() && (field[b] == ' ' || field[b] == ',')) ++b;
    std::size_t e = b;
    while (e < field.size() && field[e] != ' ' && field[e] != ',' && field[e] != '=') ++e;
    // A token must end the field or be followed by a space. A token followed by '=' is a parameter
    // name, such as nonce, and is not taken as a scheme.
    if (e > b && (e == field.size() || field[e] == ' ')) {
      std::string scheme = asciiLowercase(field.substr(b, e - b));
      if (scheme == "basic" || scheme == "digest") found.push_back({scheme, e});
    }
    std::size_t comma = field.find(',', e);
    if (comma == std::string::npos) break;
    i = comma + 1;
  }
  const Found* chosen = nullptr;
  for (const auto& f : found) {
    if (f.scheme == "digest") {
      chosen = &f;
      break;
    }
  }
  if (!chosen) {
    for (const auto& f : found) {
      if (f.scheme == "basic") {
        chosen = &f;
        break;
      }
    }
  }
  if (!chosen) return std::nullopt;
  ChallengeInfo info;
  info.method = chosen->scheme == "digest" ? kURLAuthenticationMethodHTTPDigest : kURLAuthenticationMethodHTTPBasic;
  std::string lowerField = asciiLowercase(field);
  // The search runs on a lowercased copy so that "Realm=" also matches. The offsets are then used
  // on the original field, which keeps the realm's own case.
  std::size_t r = lowerField.find("realm=", chosen->paramsStart);
  if (r != std::string::npos) {
    std::size_t v = r + 6;
    // A quoted realm runs to the next quote, or to the end if no quote follows. An unquoted realm
    // stops at a comma or space.
    if (v < field.size() && field[v] == '"') {
      std::size_t end = field.find('"', v + 1);
      info.realm = field.substr(v + 1, end == std::string::npos ? std::string::npos : end - v - 1);
    } else {
      std::size_t end = field.find_first_of(", ", v);
      info.realm = field.substr(v, end == std::string::npos ? std::string::npos : end - v);
    }
  }
  return info;
}

void Engine::handleChallenge(const StatePtr& state) {
  State& s = *state;
  auto response = std::dynamic_pointer_cast<HTTPURLResponse>(s.blockResponse);
  auto info = parseWWWAuthenticate(s.receivedHeaders().value("WWW-Authenticate").value_or(""));
  const Url& url = *s.attempt->URL();
  std::string scheme = asciiLowercase(url.scheme().value_or("http"));
  // If the header gives no realm or method, the space has no realm and uses Basic. The host is
  // lowercased and the port falls back to the scheme's default so that spaces compare equal.
  URLProtectionSpace space(asciiLowercase(url.host().value_or("")), url.port().value_or(defaultPort(scheme)), scheme,
                           info ? info->realm : std::nullopt,
                           info ? info->method : std::string(kURLAuthenticationMethodHTTPBasic));
  // The count goes up only when a credential was just sent for this same space. After one Use
  // answer, a second 401 there gives 1. A different space resets the count to 0.
  long failures = 0;
  if (s.credential && s.credentialSpace && *s.credentialSpace == space) failures = ++s.credentialFailures;
  if (!s.credentialSpace || !(*s.credentialSpace == space)) s.credentialFailures = 0;
  // The next resend carries a credential only if this challenge is answered with one again.
  s.credential.reset();
  auto proposed = URLCredentialStorage::sharedCredentialStorage().defaultCredentialForProtectionSpace(space);
  URLAuthenticationChallenge challenge(space, proposed, failures, response, std::nullopt, state);
  // Each challenge gets a new identifier. answerChallenge drops answers that carry an older one.
  challenge.setIdentifier(++s.challengeCounter);
  s.challenge = challenge;
  s.challengeResponse = response;
  // The 401 body is kept so that a Continue answer can load it as the result.
  s.challengeBody = std::move(s.buffered);
  s.challengeUseStorage = true;

  bool asksStorage = s.implements(URLConnectionDelegateMethod::ShouldUseCredentialStorage);
  bool willSend = s.implements(URLConnectionDelegateMethod::WillSendRequestForAuthenticationChallenge);
  bool asksSpace = s.implements(URLConnectionDelegateMethod::CanAuthenticateAgainstProtectionSpace);
  bool receives = s.implements(URLConnectionDelegateMethod::DidReceiveAuthenticationChallenge);
  // If the delegate takes part in none of these steps, the challenge is answered here at once with
  // the default. Implementing only the protection-space question does not count.
  if (!asksStorage && !willSend && !receives) {
    answerChallenge(state, challenge.identifier(), ChallengeAnswer::Default, std::nullopt);
    return;
  }
  // The delegate's questions run on its run loop. The storage answer goes back through command and
  // applies only while this challenge is still the pending one.
  queue(state, [this, state, challenge, asksStorage, willSend, asksSpace, receives](
                   const std::shared_ptr<URLConnection>& c, URLConnectionDelegate& d) {
    bool useStorage = asksStorage ? d.connectionShouldUseCredentialStorage(c) : true;
    unsigned long long id = challenge.identifier();
    command([this, state, useStorage, id] {
      if (state->challenge && state->challenge->identifier() == id) state->challengeUseStorage = useStorage;
    });
    // This callback replaces the protection-space and receive callbacks. The delegate must answer
    // through challenge.sender().
    if (willSend) {
      d.connectionWillSendRequestForAuthenticationChallenge(c, challenge);
      return;
    }
    bool can = asksSpace ? d.connectionCanAuthenticateAgainstProtectionSpace(c, challenge.protectionSpace())
                         : d.URLConnectionDelegate::connectionCanAuthenticateAgainstProtectionSpace(
                               c, challenge.protectionSpace());
    // If the space is refused, or the delegate does not take challenges, default handling answers.
    if (can && receives) {
      d.connectionDidReceiveAuthenticationChallenge(c, challenge);
    } else {
      state->performDefaultHandlingForAuthenticationChallenge(challenge);
    }
  });
}

void Engine::answerChallenge(const StatePtr& state, unsigned long long id, ChallengeAnswer answer,
                             std::optional<URLCredential> credential) {
  State& s = *state;
  // A late answer, a duplicate one, or one after cancel or finish does nothing. Clearing the
  // challenge first means only the first answer for an identifier counts.
  if (s.cancelled || s.done || !s.challenge || s.challenge->identifier() != id) return;
  URLAuthenticationChallenge challenge = *s.challenge;
  s.challenge.reset();
  // The default tries the URL's user information first, then the stored credential when storage is
  // allowed. After any failure it continues without a credential, so a rejected credential loads
  // the 401 instead of being sent again.
  if (answer == ChallengeAnswer::Default) {
    const Url& url = *s.attempt->URL();
    if (challenge.previousFailureCount() == 0 && url.user() && url.password()) {
      credential = URLCredential(*url.user(), *url.password(), URLCredentialPersistence::None);
      answer = ChallengeAnswer::Use;
    } else if (challenge.previousFailureCount() == 0 && s.challengeUseStorage && challenge.proposedCredential()) {
      credential = challenge.proposedCredential();
      answer = ChallengeAnswer::Use;
    } else {
      answer = ChallengeAnswer::Continue;
    }
  }
  switch (answer) {
    case ChallengeAnswer::Use: {
      s.credential = credential;
      s.credentialMethod = challenge.protectionSpace().authenticationMethod();
      s.credentialSpace = challenge.protectionSpace();
      // Credentials with persistence None are never stored, and that includes those taken from the
      // URL.
      if (s.challengeUseStorage && credential->persistence() != URLCredentialPersistence::None) {
        URLCredentialStorage::sharedCredentialStorage().setDefaultCredential(*credential, challenge.protectionSpace());
      }
      s.challengeResponse.reset();
      s.challengeBody.clear();
      resend(state);
      return;
    }
    case ChallengeAnswer::Continue: {
      auto response = s.challengeResponse;
      s.challengeResponse.reset();
      // The 401 response and its buffered body become the load's result.
      deliverFinal(state, response, std::move(s.challengeBody));
      return;
    }
    case ChallengeAnswer::Cancel:
      fail(state, makeURLError(kURLErrorUserCancelledAuthentication, s.attempt->URL()));
      return;
    // Default was already turned into another answer above.
    case ChallengeAnswer::Default: return;
  }
}

}  // namespace platform::net_internal

namespace platform {

using net_internal::ChallengeAnswer;
using net_internal::Engine;

// ---------------------------------------------------------------------------------------------
// Challenge sender

void URLConnection::State::useCredential(const URLCredential& credential, const URLAuthenticationChallenge& challenge) {
  // Each sender method only passes the answer, with its identifier, to the engine through command.
  // It may be called from any thread. The captured self keeps the state alive until the command
  // runs.
  auto self = shared_from_this();
  unsigned long long id = challenge.identifier();
  engine->command(
      [self, id, credential] { self->engine->answerChallenge(self, id, ChallengeAnswer::Use, credential); });
}

void URLConnection::State::continueWithoutCredentialForAuthenticationChallenge(
    const URLAuthenticationChallenge& challenge) {
  auto self = shared_from_this();
  unsigned long long id = challenge.identifier();
  engine->command([self, id] { self->engine->answerChallenge(self, id, ChallengeAnswer::Continue, std::nullopt); });
}

void URLConnection::State::cancelAuthenticationChallenge(const URLAuthenticationChallenge& challenge) {
  auto self = shared_from_this();
  unsigned long long id = challenge.identifier();
  engine->command([self, id] { self->engine->answerChallenge(self, id, ChallengeAnswer::Cancel, std::nullopt); });
}

void URLConnection::State::performDefaultHandlingForAuthenticationChallenge(
    const URLAuthenticationChallenge& challenge) {
  auto self = shared_from_this();
  unsigned long long id = challenge.identifier();
  engine->command([self, id] { self->engine->answerChallenge(self, id, ChallengeAnswer::Default, std::nullopt); });
}

// Refusing the protection space is handled like default handling.
void URLConnection::State::rejectProtectionSpaceAndContinueWithChallenge(const URLAuthenticationChallenge& challenge) {
  performDefaultHandlingForAuthenticationChallenge(challenge);
}

}  // namespace platform
