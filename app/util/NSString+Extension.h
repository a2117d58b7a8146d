#pragma once

// Text utilities: URL escaping, digests, space folding and a case-insensitive substring test.

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

// The text percent-escaped in UTF-8 by the platform's URL rule, with every one of
// ":/?#[]@!$&'()*+,;=" escaped too.
std::string urlencodedValue(std::string_view text);
// Every percent escape replaced by its byte (the bytes read as UTF-8); nullopt when a "%" is not
// followed by two hexadecimal digits or the bytes are no UTF-8 text.
std::optional<std::string> urldecodedValue(std::string_view text);

// HMAC-SHA1 of the text's UTF-8 bytes under the key's, as 28 base64 characters.
std::string hmacSha1DigestWithKey(std::string_view text, std::string_view key);
// MD5 of the text's UTF-8 bytes up to the first NUL, as 32 lower-case hexadecimal digits.
std::string md5Digest(std::string_view text);
// The bytes of a base64 text (whitespace and foreign characters skipped, stopping at "=").
std::optional<platform::Data> base64DecodedBytes(std::string_view text);
// Every two spaces replaced by one in a single left-to-right pass ("    " gives "  ").
std::string getOneSpaceString(std::string_view text);

// Whether the lower-cased text contains the lower-cased other text. A name of its own: the
// platform's containsString keeps its case-sensitive meaning for everyone else.
bool containsStringCaseInsensitive(std::string_view text, std::string_view other);
// The text unchanged (no reformatting rule for telephone numbers is settled).
std::string telephoneWithReformat(std::string_view text);
