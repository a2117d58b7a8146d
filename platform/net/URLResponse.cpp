/*
 * Builds the plain and HTTP responses and their keyed archiving. The base constructor lower-cases
 * the MIME type. The HTTP constructor derives MIME type, charset and expected length from the
 * header fields, in an order that lets Content-Encoding override Content-Length. The suggested
 * filename is tried from Content-Disposition first, then the URL, each reduced by safeFilename,
 * before falling back to "Unknown". Decoding an HTTP response reads back only URL, status, version
 * and headers, and lets the constructor recompute the derived fields from the headers.
 */
#include "platform/net/URLResponse.h"

#include <cstdlib>
#include <limits>

#include "platform/net/HTTPText.h"

namespace platform {

namespace {

using net_internal::asciiLowercase;
using net_internal::trimmedHTTPSpace;

std::string_view unquote(std::string_view s) {
  // Only one pair of surrounding quotes is removed, and only when both ends are quotes. For
  // example, "\"a\"" gives "a", while "\"a" stays as it is. Backslash escapes inside are kept.
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
  return s;
}

// The value of a ";"-separated parameter (case-insensitive name), unquoted. The parts are looked
// at in place; only the value found is copied.
std::optional<std::string> headerParameter(std::string_view header, std::string_view name) {
  // Scanning starts at the first ';', so the leading value ("text/html" or "attachment") is never
  // taken for a parameter.
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::size_t next = header.find(';', pos + 1);
    const std::string_view part = trimmedHTTPSpace(
        header.substr(pos + 1, next == std::string_view::npos ? std::string_view::npos : next - pos - 1));
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos && headerNameEquals(trimmedHTTPSpace(part.substr(0, eq)), name)) {
      // The first matching part wins. For "text/html; Charset=\"UTF-8\"", the part
      // "Charset=\"UTF-8\"" splits at '=' and the value is unquoted to "UTF-8". A part without '='
      // is skipped.
      return std::string(unquote(trimmedHTTPSpace(part.substr(eq + 1))));
    }
    pos = next;
  }
  return std::nullopt;
}

// Reduces a name to a safe last path component.
std::string safeFilename(std::string name) {
  // Keeps only what follows the last '/' or '\\'. For example, "a/b\\c.txt" becomes "c.txt".
  std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string::npos) name = name.substr(slash + 1);
  std::string out;
  for (char c : name) {
    // Drops bytes below 0x20. The cast keeps bytes from 0x80 up, which would be negative as plain
    // char.
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out.push_back(c);
  }
  // An empty result tells the caller to try its next source for a name.
  if (out.empty() || out == "." || out == "..") return {};
  return out;
}

}  // namespace

// Lower-casing here means MIMEType() is lower-case for archived plain responses too. HTTP
// responses set mimeType_ themselves.
URLResponse::URLResponse(std::optional<Url> url, std::optional<std::string> MIMEType, long long expectedContentLength,
                         std::optional<std::string> textEncodingName)
    : url_(std::move(url)),
      mimeType_(MIMEType ? std::optional<std::string>(asciiLowercase(*MIMEType)) : std::nullopt),
      expectedContentLength_(expectedContentLength),
      textEncodingName_(std::move(textEncodingName)) {}

std::string URLResponse::suggestedFilename() const {
  if (url_) {
    std::string last = safeFilename(url_->lastPathComponent());
    if (!last.empty()) return last;
  }
  return "Unknown";
}

std::string URLResponse::description() const {
  return "<NSURLResponse: { URL: " + (url_ ? url_->absoluteString() : std::string("(null)")) + " }>";
}

// The length is always written. The other keys are written only when present, matching decode's
// optional reads.
void URLResponse::encodeWithCoder(KeyedArchiver& coder) const {
  if (url_) coder.encodeString(url_->absoluteString(), "URL");
  if (mimeType_) coder.encodeString(*mimeType_, "MIMEType");
  coder.encodeInt64(expectedContentLength_, "expectedContentLength");
  if (textEncodingName_) coder.encodeString(*textEncodingName_, "textEncodingName");
}

std::shared_ptr<URLResponse> URLResponse::decode(KeyedUnarchiver& coder) {
  std::optional<Url> url;
  if (auto s = coder.decodeString("URL")) url = Url::URLWithString(*s);
  auto mime = coder.decodeString("MIMEType");
  // A missing length decodes as kURLResponseUnknownLength (-1), not as 0.
  long long length = coder.containsValueForKey("expectedContentLength") ? coder.decodeInt64("expectedContentLength")
                                                                        : kURLResponseUnknownLength;
  auto encoding = coder.decodeString("textEncodingName");
  if (coder.failed()) return nullptr;
  return std::make_shared<URLResponse>(std::move(url), std::move(mime), length, std::move(encoding));
}

// The base starts with no MIME type, no charset and an unknown length. The header blocks below
// fill these in only when the fields hold usable values.
HTTPURLResponse::HTTPURLResponse(std::optional<Url> url, long statusCode, std::string HTTPVersion,
                                 HTTPHeaderFields headerFields)
    : URLResponse(std::move(url), std::nullopt, kURLResponseUnknownLength, std::nullopt),
      statusCode_(statusCode),
      version_(std::move(HTTPVersion)),
      headers_(std::move(headerFields)) {
  // Read where the fields lie, without copies of their values.
  if (const std::string* type = headers_.find("Content-Type")) {
    const std::string_view t(*type);
    // The type is the trimmed text before the first ';'. "Text/HTML; charset=UTF-8" gives
    // "text/html" and a charset of "UTF-8", whose case is kept. An empty charset leaves
    // textEncodingName_ unset.
    const std::string_view mime = trimmedHTTPSpace(t.substr(0, t.find(';')));
    if (!mime.empty()) mimeType_ = asciiLowercase(std::string(mime));
    if (auto cs = headerParameter(*type, "charset"); cs && !cs->empty()) textEncodingName_ = std::move(*cs);
  }
  if (const std::string* len = headers_.find("Content-Length")) {
    const std::string_view v = trimmedHTTPSpace(*len);
    // Only a run of digits counts. Values such as "-1", "+5" or "12 34" leave the length unknown.
    if (!v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos) {
      // Digits only, as strtoll reads them (a length beyond its range stays at its largest).
      long long length = 0;
      for (char c : v) {
        const int digit = c - '0';
        // Tests before multiplying whether length * 10 + digit would pass the maximum, so the
        // arithmetic never overflows. "123" steps through 1, 12 and 123.
        if (length > (std::numeric_limits<long long>::max() - digit) / 10) {
          length = std::numeric_limits<long long>::max();
          break;
        }
        length = length * 10 + digit;
      }
      expectedContentLength_ = length;
    }
  }
  // Content-encoded bodies are delivered decoded: the announced length does not apply.
  if (const std::string* encoding = headers_.find("Content-Encoding")) {
    const std::string_view e = trimmedHTTPSpace(*encoding);
    // Runs after the Content-Length block, so any encoding other than "identity", such as "gzip",
    // resets a parsed length to -1.
    if (!e.empty() && !headerNameEquals(e, "identity")) expectedContentLength_ = kURLResponseUnknownLength;
  }
}

std::string HTTPURLResponse::suggestedFilename() const {
  if (auto disposition = headers_.value("Content-Disposition")) {
    // For "attachment; filename=\"../x/report.pdf\"", the parameter is "../x/report.pdf", which
    // safeFilename cuts to "report.pdf".
    if (auto name = headerParameter(*disposition, "filename")) {
      std::string safe = safeFilename(*name);
      if (!safe.empty()) return safe;
    }
  }
  // An absent, nameless or emptied filename falls back to the URL's last component and then to
  // "Unknown".
  return URLResponse::suggestedFilename();
}

std::string HTTPURLResponse::localizedStringForStatusCode(long statusCode) {
  switch (statusCode) {
    case 100: return "continue";
    case 101: return "switching protocols";
    case 200: return "no error";
    case 201: return "created";
    case 202: return "accepted";
    case 203: return "non-authoritative information";
    case 204: return "no content";
    case 205: return "reset content";
    case 206: return "partial content";
    case 300: return "multiple choices";
    case 301: return "moved permanently";
    case 302: return "found";
    case 303: return "see other";
    case 304: return "not modified";
    case 305: return "needs proxy";
    case 307: return "temporarily redirected";
    case 400: return "bad request";
    case 401: return "unauthorized";
    case 402: return "payment required";
    case 403: return "forbidden";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 406: return "unacceptable";
    case 407: return "proxy authentication required";
    case 408: return "request timed out";
    case 409: return "conflict";
    case 410: return "no longer exists";
    case 411: return "length required";
    case 412: return "precondition failed";
    case 413: return "request too large";
    case 414: return "requested URL too long";
    case 415: return "unsupported media type";
    case 416: return "requested range not satisfiable";
    case 417: return "expectation failed";
    case 500: return "internal server error";
    case 501: return "unimplemented";
    case 502: return "bad gateway";
    case 503: return "service unavailable";
    case 504: return "gateway timed out";
    case 505: return "unsupported version";
    default: break;
  }
  // Codes not in the table fall back by their hundred. For example, 299 gives "success" and 418
  // gives "client error". Anything outside 100–599, negatives included, gives "server error".
  if (statusCode >= 100 && statusCode < 200) return "informational";
  if (statusCode >= 200 && statusCode < 300) return "success";
  if (statusCode >= 300 && statusCode < 400) return "redirected";
  if (statusCode >= 400 && statusCode < 500) return "client error";
  if (statusCode >= 500 && statusCode < 600) return "server error";
  return "server error";
}

std::string HTTPURLResponse::description() const {
  return "<NSHTTPURLResponse: { URL: " + (url_ ? url_->absoluteString() : std::string("(null)")) +
         " } { status code: " + std::to_string(statusCode_) + " }>";
}

void HTTPURLResponse::encodeWithCoder(KeyedArchiver& coder) const {
  // The base keys are written too, but decode reads back only "URL" from them.
  URLResponse::encodeWithCoder(coder);
  coder.encodeInt64(statusCode_, "statusCode");
  coder.encodeString(version_, "HTTPVersion");
  coder.encodeObject(Value(headers_.toDictionary()), "allHeaderFields");
}

std::shared_ptr<HTTPURLResponse> HTTPURLResponse::decode(KeyedUnarchiver& coder) {
  std::optional<Url> url;
  if (auto s = coder.decodeString("URL")) url = Url::URLWithString(*s);
  long status = static_cast<long>(coder.decodeInt64("statusCode"));
  // A missing version becomes "HTTP/1.1". A missing status decodes to whatever decodeInt64 yields.
  std::string version = coder.decodeString("HTTPVersion").value_or("HTTP/1.1");
  HTTPHeaderFields headers;
  Value h = coder.decodeObject("allHeaderFields");
  if (const Dictionary* d = h.asDictionary()) headers = HTTPHeaderFields::fromDictionary(*d);
  if (coder.failed()) return nullptr;
  // MIME type, charset and length are recomputed from the decoded headers by the constructor.
  return std::make_shared<HTTPURLResponse>(std::move(url), status, std::move(version), std::move(headers));
}

namespace {
// Registers both decoders during static initialisation, each under its own archive class name.
const bool registered = [] {
  registerCodingClass("NSURLResponse",
                      [](KeyedUnarchiver& coder) -> std::shared_ptr<Coding> { return URLResponse::decode(coder); });
  registerCodingClass("NSHTTPURLResponse",
                      [](KeyedUnarchiver& coder) -> std::shared_ptr<Coding> { return HTTPURLResponse::decode(coder); });
  return true;
}();
}  // namespace

}  // namespace platform
