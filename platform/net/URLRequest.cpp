/*
 * Implements the request's header and body setters, its description and its field-by-field
 * equality. It also handles keyed archiving for URLRequestObject. Decoding starts from a
 * default-constructed request and applies each key it finds. It returns nullptr if the unarchiver
 * reports a failure. One decoder is registered under both archive class names.
 */
#include "platform/net/URLRequest.h"

namespace platform {

URLRequest::URLRequest(std::optional<Url> url, URLRequestCachePolicy cachePolicy, double timeoutInterval)
    : url_(std::move(url)), timeout_(timeoutInterval), cachePolicy_(cachePolicy) {}

// A present value goes to headers_.set. Joining with "," happens only in
// addValueForHTTPHeaderField below.
void URLRequest::setValueForHTTPHeaderField(std::optional<std::string> value, std::string_view field) {
  if (!value) {
    headers_.remove(field);
  } else {
    headers_.set(field, std::move(*value));
  }
}

void URLRequest::addValueForHTTPHeaderField(const std::string& value, std::string_view field) {
  headers_.add(field, value, ",");
}

void URLRequest::setHTTPBody(std::optional<Data> body) {
  body_ = std::move(body);
  // Clearing the body with nullopt leaves any stream in place. Only a present body drops the
  // stream, and setHTTPBodyStream mirrors this for a null stream.
  if (body_) bodyStream_.reset();
}

void URLRequest::setHTTPBodyStream(std::shared_ptr<InputStream> stream) {
  bodyStream_ = std::move(stream);
  if (bodyStream_) body_.reset();
}

std::string URLRequest::description() const {
  return "<NSURLRequest: { URL: " + (url_ ? url_->absoluteString() : std::string("(null)")) + " }>";
}

bool operator==(const URLRequest& a, const URLRequest& b) {
  // Every stored field takes part, mainDocumentURL included. Timeouts compare as doubles, so a NaN
  // timeout never matches, not even itself.
  return a.url_ == b.url_ && a.method_ == b.method_ && a.headers_ == b.headers_ && a.body_ == b.body_ &&
         a.bodyStream_ == b.bodyStream_ && a.timeout_ == b.timeout_ && a.cachePolicy_ == b.cachePolicy_ &&
         a.handleCookies_ == b.handleCookies_ && a.pipelining_ == b.pipelining_ &&
         a.allowsInvalidCertificates_ == b.allowsInvalidCertificates_ && a.mainDocumentURL_ == b.mainDocumentURL_;
}

bool URLRequestObject::isEqual(const Object& other) const {
  // Any object that is not a URLRequestObject compares unequal. Otherwise the wrapped requests are
  // compared with operator==.
  auto* o = dynamic_cast<const URLRequestObject*>(&other);
  return o && o->request_ == request_;
}

void URLRequestObject::encodeWithCoder(KeyedArchiver& coder) const {
  // The optional URLs and body data are written only when present, so decode sees their absence as
  // a missing key. Headers are always written as a dictionary, even when empty.
  if (request_.URL()) coder.encodeString(request_.URL()->absoluteString(), "URL");
  if (request_.mainDocumentURL()) coder.encodeString(request_.mainDocumentURL()->absoluteString(), "mainDocumentURL");
  coder.encodeString(request_.HTTPMethod(), "HTTPMethod");
  coder.encodeObject(Value(request_.allHTTPHeaderFields().toDictionary()), "allHTTPHeaderFields");
  if (request_.HTTPBody()) coder.encodeObject(Value(*request_.HTTPBody()), "HTTPBody");
  coder.encodeDouble(request_.timeoutInterval(), "timeoutInterval");
  coder.encodeInt64(static_cast<std::int64_t>(request_.cachePolicy()), "cachePolicy");
  coder.encodeBool(request_.HTTPShouldHandleCookies(), "HTTPShouldHandleCookies");
  coder.encodeBool(request_.HTTPShouldUsePipelining(), "HTTPShouldUsePipelining");
  coder.encodeBool(request_.allowsInvalidCertificates(), "allowsInvalidCertificates");
}

std::shared_ptr<URLRequestObject> URLRequestObject::decode(KeyedUnarchiver& coder) {
  URLRequest r;
  if (auto s = coder.decodeString("URL")) r.setURL(Url::URLWithString(*s));
  if (auto s = coder.decodeString("mainDocumentURL")) r.setMainDocumentURL(Url::URLWithString(*s));
  if (auto s = coder.decodeString("HTTPMethod")) r.setHTTPMethod(*s);
  Value headers = coder.decodeObject("allHTTPHeaderFields");
  if (const Dictionary* d = headers.asDictionary()) r.setAllHTTPHeaderFields(*d);
  Value body = coder.decodeObject("HTTPBody");
  if (const Data* d = body.asData()) r.setHTTPBody(*d);
  // Only the timeout and the cookie flag are guarded by containsValueForKey. An archive lacking
  // them keeps 60 seconds and true, not whatever the decoder returns for a missing key.
  if (coder.containsValueForKey("timeoutInterval")) r.setTimeoutInterval(coder.decodeDouble("timeoutInterval"));
  r.setCachePolicy(static_cast<URLRequestCachePolicy>(coder.decodeInt64("cachePolicy")));
  r.setHTTPShouldHandleCookies(
      coder.containsValueForKey("HTTPShouldHandleCookies") ? coder.decodeBool("HTTPShouldHandleCookies") : true);
  r.setHTTPShouldUsePipelining(coder.decodeBool("HTTPShouldUsePipelining"));
  r.setAllowsInvalidCertificates(coder.decodeBool("allowsInvalidCertificates"));
  // The failure check comes after every read, so one failed key discards the whole request rather
  // than returning it half filled.
  if (coder.failed()) return nullptr;
  return std::make_shared<URLRequestObject>(std::move(r));
}

namespace {
// Runs during static initialisation. MutableURLRequest is the same type, so both archive names
// share one decoder.
const bool registered = [] {
  registerCodingClass("NSURLRequest", [](KeyedUnarchiver& coder) -> std::shared_ptr<Coding> {
    return URLRequestObject::decode(coder);
  });
  registerCodingClass("NSMutableURLRequest", [](KeyedUnarchiver& coder) -> std::shared_ptr<Coding> {
    return URLRequestObject::decode(coder);
  });
  return true;
}();
}  // namespace

}  // namespace platform
