// The token endpoint (password, refresh and client grants, revocation) and the checks of signed
// requests: MAC and Bearer tokens, access to resources, credential queries.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <list>

#include "platform/crypto/Base64.h"
#include "platform/foundation/Strings.h"
#include "service/ServiceCrypto.h"
#include "service/ServiceRequests.h"

namespace service {

namespace {

// Turns a throttle wait into a 429 whose Retry-After is whole seconds, rounded up and never below
// 1: a wait of 0.2 gives "1", 2.3 gives "3".
ServiceError tooManyAttempts(double seconds) {
  ServiceError error(429, "temporarily_unavailable", "Too many failed attempts; retry later");
  error.withHeader("Retry-After", std::to_string(static_cast<long long>(std::ceil(std::max(seconds, 1.0)))));
  return error;
}

// Whether every byte is ASCII, looked for eight at a time: header values are long and nearly
// always ASCII.
bool isAscii(std::string_view text) {
  bool ascii = true;
  std::size_t i = 0;
  // memcpy reads eight bytes into a word without an aligned load; the mask keeps the high bit of
  // each byte, so the word is zero only when all eight bytes are below 0x80.
  for (; ascii && i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    ascii = (word & 0x8080808080808080ULL) == 0;
  }
  // The last 0 to 7 bytes, or a text shorter than 8, are checked one at a time.
  for (; ascii && i < text.size(); ++i) ascii = static_cast<unsigned char>(text[i]) < 0x80;
  return ascii;
}

// platform::trimWhitespace of ASCII text: spaces and tabs.
std::string_view trimmedAscii(std::string_view text) {
  // An all-blank or empty text gives an empty view; "  a b\t" gives "a b", with inner blanks kept.
  std::size_t b = text.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// platform::trimWhitespace, without its Unicode tables for ASCII text: header values are ASCII
// but for the odd one.
std::string_view trimmedSpace(std::string_view text, std::string& storage) {
  // Non-ASCII text is trimmed into `storage`, and the returned view points into it, so `storage`
  // must outlive the view and not change while it is used.
  if (isAscii(text)) return trimmedAscii(text);
  storage = platform::trimWhitespace(text);
  return storage;
}

// The items of a MAC "Authorization" value: name="value" or name=value, joined by ",". The
// views point into `text` or, for the odd item past ASCII, into `storage`. `ascii`: the whole
// text is known to be ASCII.
using MacItems = std::vector<std::pair<std::string_view, std::string_view>>;
// Example: `access_token="abc", ts=5000` gives ("access_token", "abc") and ("ts", "5000"). Items
// without "=" are dropped, and the order of the input is kept.
MacItems parseMacItems(std::string_view text, bool ascii, std::list<std::string>& storage) {
  MacItems items;
  items.reserve(6);
  std::string itemStorage, nameStorage;
  auto trimmed = [ascii](std::string_view part, std::string& partStorage) {
    return ascii ? trimmedAscii(part) : trimmedSpace(part, partStorage);
  };
  // `<=` lets the last item, after the final comma, be read; an empty text yields one empty item,
  // which has no "=" and is skipped.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = trimmed(text.substr(start, comma - start), itemStorage);
    // itemStorage is filled only when a non-ASCII item was copied while trimming; moving it into a
    // std::list keeps earlier views valid, because list elements never move when more are added.
    if (!itemStorage.empty()) {
      storage.push_back(std::move(itemStorage));
      item = storage.back();
      itemStorage.clear();
    }
    start = comma + 1;
    std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = item.substr(eq + 1);
    // Quotes are removed only when they stand at both ends, and the text between them is left
    // untrimmed: `"a"` gives a, while `"a` stays `"a`.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    std::string_view name = trimmed(item.substr(0, eq), nameStorage);
    if (!nameStorage.empty()) {
      storage.push_back(std::move(nameStorage));
      name = storage.back();
      nameStorage.clear();
    }
    items.emplace_back(name, value);
  }
  return items;
}

// The first item of that name wins. `present` tells an absent item from one whose value is empty,
// which callers need for "mac" and "access_token".
std::string_view item(const MacItems& items, std::string_view name, bool* present = nullptr) {
  for (const auto& [k, v] : items)
    if (k == name) {
      if (present) *present = true;
      return v;
    }
  if (present) *present = false;
  return {};
}

// Standard base64 of a digest (at most 32 bytes) into `out`; answers the length written.
std::size_t base64Digest(const unsigned char* bytes, std::size_t length, char* out) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::size_t n = 0;
  std::size_t i = 0;
  // Each group of 3 bytes becomes 4 characters of 6 bits each. A 32-byte digest gives 10 full
  // groups (40 characters) and leaves 2 bytes.
  for (; i + 3 <= length; i += 3) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (unsigned{bytes[i + 1]} << 8) | bytes[i + 2];
    out[n++] = kAlphabet[(v >> 18) & 63];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = kAlphabet[(v >> 6) & 63];
    out[n++] = kAlphabet[v & 63];
  }
  // Two bytes left give 3 characters and "=", one byte gives 2 characters and "=="; for the
  // 32-byte digest that makes 44 characters in all.
  if (const std::size_t left = length - i) {
    const unsigned v = (unsigned{bytes[i]} << 16) | (left == 2 ? unsigned{bytes[i + 1]} << 8 : 0u);
    out[n++] = kAlphabet[(v >> 18) & 63];
    out[n++] = kAlphabet[(v >> 12) & 63];
    out[n++] = left == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out[n++] = '=';
  }
  return n;
}

}  // namespace

bool Service::checkPassword(const std::string& username, const std::string& password, const std::string& address) {
  // The throttle is asked before the store is touched, so a waiting account or address gets 429
  // without a password check, and that attempt is neither counted as a success nor as a failure.
  if (auto wait = throttle_.retryAfter(username, address)) throw tooManyAttempts(*wait);
  auto user = store_->user(username);
  // An unknown user costs the same hashing as a known one.
  static const std::string dummy = hashPassword("unknown user");
  // verifyPassword runs first, so the hash is computed even for an unknown user; only then does
  // `has_value()` refuse that user. Both outcomes are recorded for the throttle under the same
  // name and address.
  bool ok = verifyPassword(password, user ? user->passwordHash : dummy) && user.has_value();
  if (ok) throttle_.recordSuccess(username, address);
  else throttle_.recordFailure(username, address);
  return ok;
}

// Answers the client identifier from a Basic "Authorization" header, or throws 401 invalid_client.
std::string Service::authenticateClient(const httplib::Request& req) const {
  ServiceError invalid(401, "invalid_client", "Client authentication failed");
  std::string header = req.get_header_value("Authorization");
  // The "Basic " prefix is matched in any case.
  if (header.size() < 6 || platform::caseInsensitiveCompare(header.substr(0, 6), "Basic ") != 0) throw invalid;
  auto decoded = platform::base64Decode(platform::trimWhitespace(header.substr(6)));
  if (!decoded) throw invalid;
  std::string pair(decoded->begin(), decoded->end());
  // The split is at the first colon, so a secret may itself contain colons, while an identifier
  // cannot.
  std::size_t colon = pair.find(':');
  if (colon == std::string::npos) throw invalid;
  std::string id = pair.substr(0, colon);
  std::string secret = pair.substr(colon + 1);
  // Bitwise & and |= run every comparison instead of stopping at the first mismatch, so the time
  // taken does not depend on which client, or which half, failed to match.
  bool ok = constantTimeEquals(id, clientId_) & constantTimeEquals(secret, clientSecret_);
  for (const auto& [extraId, extraSecret] : options_.extraClients)
    ok |= constantTimeEquals(id, extraId) & constantTimeEquals(secret, extraSecret);
  if (!ok) throw invalid;
  return id;
}

// Only digests of the tokens are stored; the tokens themselves appear only in the answer. A user
// grant gets a refresh token and a signed identity token, a client grant gets neither.
Json Service::issueToken(const std::optional<UserRecord>& user, const std::string& clientId,
                         const std::string& tokenType, const std::string& session, const std::string& issuer) {
  double issuedAt = serviceNow();
  AccessTokenRecord record;
  std::string accessToken = randomToken(32);
  record.digest = tokenDigest(accessToken);
  record.tokenType = tokenType;
  record.clientId = clientId;
  record.expiresAt = issuedAt + options_.accessTokenLifetime;
  record.session = session;
  std::string refreshToken;
  if (user) {
    record.username = user->username;
    refreshToken = randomToken(32);
    record.refreshDigest = tokenDigest(refreshToken);
  }
  // The MAC algorithm is read under hooksMutex_ because setMacAlgorithm may change it from another
  // thread; tokens already issued keep the algorithm they were given.
  if (tokenType == "MAC") {
    record.kid = randomToken(12);
    record.macKey = randomToken(32);
    std::lock_guard lock(hooksMutex_);
    record.macAlgorithm = macAlgorithm_;
  }

  // expires_in is the lifetime rounded to whole seconds (3600.4 gives 3600), while iat and exp
  // below drop the fraction of the clock value.
  Json answer{{"access_token", accessToken},
              {"token_type", tokenType},
              {"expires_in", static_cast<long long>(std::llround(options_.accessTokenLifetime))}};
  if (user) {
    answer["refresh_token"] = refreshToken;
    Json claims{{"iss", issuer},
                {"sub", user->username},
                {"aud", clientId},
                {"iat", static_cast<long long>(issuedAt)},
                {"exp", static_cast<long long>(issuedAt + options_.accessTokenLifetime)}};
    if (!user->userId.is_null()) claims["user_id"] = user->userId;
    // Profile fields become extra claims but never replace iss, sub, aud, iat, exp or user_id.
    if (user->profile.is_object())
      for (const auto& [k, v] : user->profile.items())
        if (!claims.contains(k)) claims[k] = v;
    answer["id_token"] = makeJwtHS256(claims.dump(), signingSecret_);
  }
  if (tokenType == "MAC") {
    answer["kid"] = record.kid;
    answer["mac_key"] = record.macKey;
    answer["mac_algorithm"] = record.macAlgorithm;
  }
  // Stored only once the whole answer is made.
  if (user) {
    // The refresh record takes the session of the access token, so a refresh grant can carry one
    // login's session through every renewal.
    RefreshTokenRecord refresh;
    refresh.digest = record.refreshDigest;
    refresh.username = user->username;
    refresh.clientId = clientId;
    refresh.session = session;
    refresh.expiresAt = issuedAt + options_.refreshTokenLifetime;
    store_->insertRefreshToken(refresh);
  }
  store_->insertAccessToken(record);
  return answer;
}

void Service::handleToken(const httplib::Request& req, httplib::Response& res) {
  {
    std::lock_guard lock(hooksMutex_);
    // A forced answer is used up before anything else happens, including client authentication and
    // the grant counts, so it replaces the whole exchange.
    if (forcedTokenAnswers_ > 0) {
      --forcedTokenAnswers_;
      res.status = forcedTokenStatus_;
      res.set_content(forcedTokenBody_, forcedTokenContentType_.c_str());
      return;
    }
  }
  res.set_header("Pragma", "no-cache");
  // Oversized forms are refused before the client check, so the client check never works on a body
  // that is too large.
  if (req.body.size() > kMaxFormBody) throw tooLarge();
  std::string clientId;
  try {
    clientId = authenticateClient(req);
  } catch (const ServiceError& e) {
    // The challenge is added to the response and the same error is thrown on, so the caller still
    // builds the 401 body.
    res.set_header("WWW-Authenticate", "Basic realm=\"tollivance\"");
    throw;
  }
  auto form = parseForm(req.body);
  for (const auto& [name, value] : form)
    if (!platform::isValidUTF8(name) || !platform::isValidUTF8(value))
      throw ServiceError(400, "invalid_request", "Form values must be UTF-8 text");
  std::string grantType = formValue(form, "grant_type");
  {
    std::lock_guard lock(hooksMutex_);
    // Counted before the grant type is checked: unsupported and empty grant types are counted too,
    // in the one shared entry.
    ++grants_[grantKind(grantType)];
  }
  // "mac" in any case asks for a MAC token; any other value, or none, gives Bearer.
  std::string tokenType =
      platform::caseInsensitiveCompare(formValue(form, "token_type"), "MAC") == 0 ? "MAC" : "Bearer";
  // The configured address, never the request's Host: a caller must not choose the issuer.
  const std::string issuer = origin();

  if (grantType == "password") {
    std::string username = formValue(form, "username");
    std::string password = formValue(form, "password");
    if (username.empty() || password.empty())
      throw ServiceError(400, "invalid_request", "username and password are required");
    std::string audience = formValue(form, "audience");
    if (platform::caseInsensitiveCompare(audience, issuer) != 0)
      throw ServiceError(400, "invalid_request", "Unknown audience");
    // checkPassword may throw 429 instead of answering false; a wrong password and an unknown user
    // both get this same invalid_grant.
    if (!checkPassword(username, password, req.remote_addr))
      throw ServiceError(400, "invalid_grant", "Invalid username or password");
    // Looked up again because checkPassword answers only a bool; a user removed in between still
    // gets refused.
    auto user = store_->user(username);
    if (!user) throw ServiceError(400, "invalid_grant", "Invalid username or password");
    sendJson(res, 200, issueToken(user, clientId, tokenType, randomToken(24), issuer));
  } else if (grantType == "refresh_token") {
    std::string refreshToken = formValue(form, "refresh_token");
    if (refreshToken.empty()) throw ServiceError(400, "invalid_request", "refresh_token is required");
    ServiceError invalid(400, "invalid_grant", "Invalid refresh token");
    std::string digest = tokenDigest(refreshToken);
    auto record = store_->refreshTokenByDigest(digest);
    // A refresh token can be used only by the client it was issued to; an unknown token and a
    // token of another client get the same answer.
    if (!record || !constantTimeEquals(record->clientId, clientId)) throw invalid;
    // A used refresh token presented again was copied: every token of its login ends.
    if (record->used && !record->revoked) store_->revokeToken(digest);
    if (record->revoked || record->used || record->expiresAt <= serviceNow()) throw invalid;
    auto user = store_->user(record->username);
    if (!user) throw invalid;
    // consumeRefreshToken is the step that marks the token used; when it fails, another request
    // got there first, and the login is ended just as for a token presented again.
    if (!store_->consumeRefreshToken(digest)) {
      store_->revokeToken(digest);  // used by a concurrent request a moment ago
      throw invalid;
    }
    // The new tokens keep the session of the refresh record, so a logout of that session also ends
    // them.
    sendJson(res, 200, issueToken(user, clientId, tokenType, record->session, issuer));
  } else if (grantType == "client_credentials") {
    // A client grant has no user and no session: it gets an access token only, with an empty
    // username, which checkReadable refuses for every resource.
    sendJson(res, 200, issueToken(std::nullopt, clientId, tokenType, "", issuer));
  } else {
    throw ServiceError(400, "unsupported_grant_type", "Unsupported grant type");
  }
}

void Service::handleRevoke(const httplib::Request& req, httplib::Response& res) {
  if (req.body.size() > kMaxFormBody) throw tooLarge();
  std::string clientId;
  try {
    clientId = authenticateClient(req);
  } catch (const ServiceError&) {
    res.set_header("WWW-Authenticate", "Basic realm=\"tollivance\"");
    throw;
  }
  std::string token = formValue(parseForm(req.body), "token");
  if (token.empty()) throw ServiceError(400, "invalid_request", "token is required");
  // Unknown tokens are answered the same way: nothing tells a caller which tokens exist.
  const std::string digest = tokenDigest(token);
  // A token with no known owner gets past this check and is revoked by digest all the same.
  auto owner = store_->tokenClientId(digest);
  if (owner && !constantTimeEquals(*owner, clientId))
    throw ServiceError(400, "unauthorized_client", "The token was issued to another client");
  // The answer is an empty JSON object whether the token existed or not.
  store_->revokeToken(digest);
  sendJson(res, 200, Json::object());
}

// ---------------------------------------------------------------------------------------------
// Signed requests

std::optional<Service::Principal> Service::authenticate(const httplib::Request& req, const std::string& rawPath,
                                                        const std::string& rawQuery) const {
  std::string headerStorage, restStorage;
  // The first "Authorization" header, as get_header_value finds it, without a copy.
  const auto found = req.headers.equal_range("Authorization");
  // headers is a multimap, and equal_range gives the first "Authorization" in it; with no such
  // header the value is empty.
  const std::string_view value = found.first == found.second ? std::string_view() : found.first->second;
  // Parts of an ASCII value are ASCII: it is looked at once.
  const bool ascii = isAscii(value);
  const std::string_view header = ascii ? trimmedAscii(value) : trimmedSpace(value, headerStorage);
  // A request without credentials is anonymous (nullopt), not refused here; checkReadable decides
  // whether that is enough.
  if (header.empty()) return std::nullopt;
  // The scheme ends at the first space; "MAC" must match exactly in case, while "Bearer" is
  // matched in any case below.
  std::size_t space = header.find(' ');
  std::string_view scheme = header.substr(0, space);
  std::string_view rest = space == std::string_view::npos ? std::string_view()
                          : ascii                         ? trimmedAscii(header.substr(space + 1))
                                                          : trimmedSpace(header.substr(space + 1), restStorage);

  auto checkLife = [](const AccessTokenRecord& token) {
    if (token.revoked) throw unauthorized("The access token was revoked");
    if (token.expiresAt <= serviceNow()) throw unauthorized("The access token expired");
  };

  if (scheme == "MAC") {
    std::list<std::string> storage;
    const MacItems items = parseMacItems(rest, ascii, storage);
    bool hasToken = false;
    bool hasKid = false;
    std::string_view accessToken = item(items, "access_token", &hasToken);
    std::string_view kid = item(items, "kid", &hasKid);
    std::shared_ptr<const AccessTokenRecord> token;
    // Both "access_token" and "kid" may be given, and then they must name the same token; "kid"
    // alone finds the token by itself.
    if (hasToken) {
      token = store_->accessTokenByDigest(tokenDigest(accessToken));
      if (token && hasKid && !constantTimeEquals(token->kid, kid)) token.reset();
    } else if (hasKid) {
      token = store_->accessTokenByKid(kid);
    }
    if (!token || token->tokenType != "MAC") throw unauthorized("Unknown access token");
    checkLife(*token);

    std::string_view ts = item(items, "ts");
    // At most 18 digits keeps the value below 10^18, so the long long below cannot overflow; a
    // sign, a point or an empty value is refused.
    if (ts.empty() || ts.size() > 18 || ts.find_first_not_of("0123456789") != std::string_view::npos)
      throw unauthorized("Missing or malformed timestamp");
    long long millis = 0;
    // "ts" is in milliseconds: "1500" is 1.5 seconds after the clock's origin, and it must lie
    // within macTimestampWindow seconds of serviceNow() either way.
    for (char digit : ts) millis = millis * 10 + (digit - '0');
    // The integer is exact in a double up to 2^53 and rounded as a decimal text would be past it.
    double stamp = static_cast<double>(millis) / 1000.0;
    if (std::fabs(stamp - serviceNow()) > options_.macTimestampWindow) {
      // Still 401 "invalid_token" for every client; the challenge says which check refused it,
      // so a client can tell a clock far from ours from a token that has to be renewed (a
      // renewed one meets the same refusal).
      ServiceError stale = unauthorized("Stale timestamp");
      stale.withHeader("WWW-Authenticate", R"(MAC error="invalid_token", reason="stale_timestamp")");
      throw stale;
    }

    bool hasMac = false;
    std::string_view mac = item(items, "mac", &hasMac);
    if (!hasMac) throw unauthorized("Missing MAC signature");
    // The signed text: method, decoded path without a trailing slash, the raw query, the scheme,
    // the timestamp and the list of header names.
    std::string text;
    std::string_view path = rawPath;
    std::optional<std::string> decodedPath;
    // The path is decoded only when it has a "%" and decoding works; otherwise the raw path is
    // signed as it came.
    if (path.find('%') != std::string_view::npos && (decodedPath = platform::percentUnescape(rawPath)))
      path = *decodedPath;
    // "/api/items/" is signed as "/api/items", while "/" stays "/".
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::string_view headerNames = item(items, "h");
    // Example: GET /api/items/?a=1 with ts 5000 and h "host" signs "GET /api/items?a=1
    // HTTP/1.1\n5000\nhost\n". Only the names listed in "h" are signed, never the header values.
    text.reserve(req.method.size() + path.size() + rawQuery.size() + ts.size() + headerNames.size() + 16);
    text += req.method;
    text += ' ';
    text += path;
    if (!rawQuery.empty()) {
      text += '?';
      text += rawQuery;
    }
    text += " HTTP/1.1\n";
    text += ts;
    text += '\n';
    text += headerNames;
    text += '\n';
    unsigned char digest[kMaxRequestMacLength];
    // The first argument is true only when the token's algorithm is exactly "hmac-sha-256".
    const std::size_t length = requestMac(token->macAlgorithm == "hmac-sha-256", token->macKey, text, digest);
    // The buffer holds the padded base64 of the longest digest: 4 characters for each started
    // group of 3 bytes.
    char expected[(kMaxRequestMacLength + 2) / 3 * 4];
    const std::size_t expectedLength = base64Digest(digest, length, expected);
    if (!constantTimeEquals(std::string_view(expected, expectedLength), mac))
      throw unauthorized("Invalid MAC signature");
    const AccessTokenRecord& record = *token;
    // The reference is taken before the move; moving the shared_ptr does not move the record, so
    // the reference stays valid while the Principal holds the pointer.
    return Principal{std::move(token), record};
  }
  if (platform::caseInsensitiveCompare(scheme, "Bearer") == 0) {
    // Everything after the scheme, trimmed, is the token; a Bearer token is found by its digest
    // alone.
    auto token = store_->accessTokenByDigest(tokenDigest(rest));
    if (!token || token->tokenType != "Bearer") throw unauthorized("Unknown access token");
    checkLife(*token);
    const AccessTokenRecord& record = *token;
    return Principal{std::move(token), record};
  }
  throw unauthorized("Unsupported authorization scheme");
}

bool Service::vouchesFor(std::string_view method, std::string_view target, std::string_view authorization) const {
  if (authorization.empty()) return false;
  // A request is built from the head alone, because no body has been read yet and authenticate
  // needs only the method, the target and "Authorization".
  httplib::Request req;
  req.method = method;
  req.headers.emplace("Authorization", authorization);
  const std::size_t question = target.find('?');
  const std::string rawPath(target.substr(0, question));
  const std::string rawQuery(question == std::string_view::npos ? std::string_view() : target.substr(question + 1));
  try {
    // Only a user's token: anyone may get a client's token, whose secret ships with the app.
    const auto principal = authenticate(req, rawPath, rawQuery);
    // An anonymous request (no credentials) and a client token both answer false, just as a
    // refused signature does.
    return principal && !principal->token.username.empty();
  } catch (const std::exception&) {
    return false;  // unknown, expired or badly signed
  }
}

// No token: only resources with publicRead pass, with 401. A client token: always refused. A user
// token: refused only when the resource lists users and this user is not among them.
void Service::checkReadable(const ResourceSpec& spec, const std::optional<Principal>& principal) const {
  if (!principal) {
    if (!spec.publicRead) throw unauthorized("An access token is required");
    return;
  }
  const AccessTokenRecord& token = principal->token;
  if (token.username.empty()) throw notAuthorized("Client " + token.clientId, spec.name);
  if (!spec.users.empty() && std::find(spec.users.begin(), spec.users.end(), token.username) == spec.users.end())
    throw notAuthorized("User " + token.username, spec.name);
}

// Every step of every "$expand" path must name an expandable field, and the caller must be
// allowed to read each resource it reaches; credential resources are reached only directly.
void Service::checkExpansion(const ResourceSpec& spec, const std::vector<std::string>& paths,
                             const std::optional<Principal>& principal) const {
  // Only the text of the refusal depends on the caller; the checks themselves are the same for an
  // anonymous caller.
  const std::string who = principal ? "User " + principal->token.username : std::string("An anonymous caller");
  for (const std::string& path : paths) {
    // Each path starts from the requested resource again: "author/company" first resolves "author"
    // on it, then "company" on the resource "author" expands to.
    ResourceSpec current = spec;
    for (const std::string& step : platform::componentsSeparatedByString(path, "/")) {
      const ColumnSpec* column = current.column(step);
      if (!column || column->expand.empty())
        throw ServiceError(400, "invalid_request", "Field '" + step + "' cannot be expanded");
      auto target = store_->resource(column->expand);
      if (!target) throw ServiceError(500, "server_error", "Resource '" + column->expand + "' is not defined");
      // Credential resources are refused as an expansion target even for callers that
      // checkReadable would let through.
      if (target->credentialQuery) throw notAuthorized(who, target->name);
      checkReadable(*target, principal);
      current = *target;
    }
  }
}

// Credential resources ("user_info"): every read names exactly one "username" by equality,
// with its password and the access key, all joined by AND; a caller reads only itself. The
// answer is the query narrowed to that user, or nullopt when the credentials do not match.
std::optional<ResourceQuery> Service::credentialQuery(const ResourceSpec& spec, ResourceQuery query,
                                                      const std::optional<Principal>& principal,
                                                      const httplib::Request& req, const std::string* id) {
  const QueryCondition* username = nullptr;
  const QueryCondition* password = nullptr;
  const QueryCondition* key = nullptr;
  std::vector<QueryCondition> rest;
  // Conditions other than username, password and key are kept in order in `rest` and reach the
  // store unchanged.
  for (const QueryCondition& c : query.conditions) {
    if (c.orWithPrevious)
      throw ServiceError(400, "invalid_request", "Credential queries cannot join conditions with OR");
    const QueryCondition** slot = c.field == "username"   ? &username
                                  : c.field == "password" ? &password
                                  : c.field == "key"      ? &key
                                                          : nullptr;
    if (!slot) {
      rest.push_back(c);
      continue;
    }
    // A second condition on the same field, or a non-equality one, is refused, so each slot names
    // exactly one value.
    if (c.op != QueryOperator::Equal || *slot)
      throw ServiceError(400, "invalid_request", "Credential queries name one " + c.field + " by equality");
    *slot = &c;
  }
  // The access key is checked first, so a query with a wrong key is refused before any password is
  // looked at or counted by the throttle.
  if (!key || !constantTimeEquals(key->value, accessKey_)) throw notAuthorized("This access key", spec.name);
  if (!username || !password) throw notAuthorized("A query without credentials", spec.name);
  const std::string caller = principal ? principal->token.username : "";
  // An anonymous caller has an empty name, which never matches a username condition that was
  // given; a record id in the path must also be the caller's own.
  if (username->value != caller || (id && *id != caller)) return std::nullopt;
  if (!checkPassword(username->value, password->value, req.remote_addr)) return std::nullopt;
  // The narrowed query keeps the username condition first and drops the password and key, so
  // neither reaches the store.
  QueryCondition own = *username;
  rest.insert(rest.begin(), own);
  query.conditions = std::move(rest);
  return query;
}

}  // namespace service
