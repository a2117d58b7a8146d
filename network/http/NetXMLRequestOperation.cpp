/*
 * Adds XML handling to the HTTP request operation: it accepts XML content types or a ".xml" URL
 * path and hands out the body as an XML parser made on first access. The accepted types and status
 * codes come from per-class widened sets keyed by ClassName, and fall back to the defaults when
 * none were added. XMLParserRequestOperationWithRequest turns the typed blocks into the generic
 * success and failure blocks. The parser, the XML error and the body are read and written under
 * the inherited recursive lock_.
 */
#include "network/http/NetXMLRequestOperation.h"

#include "network/http/NetOperationClassSupport.h"

using platform::Error;
using platform::URLRequest;
using platform::Value;
using platform::XMLParser;

const char* const NetXMLRequestOperation::ClassName = "NetXMLRequestOperation";

namespace {

std::shared_ptr<XMLParser> parserIn(const Value& value) { return value.asObject<XMLParser>(); }

}  // namespace

std::shared_ptr<NetXMLRequestOperation> NetXMLRequestOperation::create(URLRequest request) {
  return std::make_shared<NetXMLRequestOperation>(std::move(request));
}

NetXMLRequestOperation::NetXMLRequestOperation(URLRequest request) : NetHTTPRequestOperation(std::move(request)) {}

NetHTTPOperationClass NetXMLRequestOperation::operationClass() {
  return NetOperationClassOf<NetXMLRequestOperation>(NetHTTPRequestOperation::ClassName);
}

NetContentTypeSet NetXMLRequestOperation::acceptableContentTypes() {
  // A widened set replaces the defaults entirely.
  if (auto widened = widenedContentTypes(ClassName)) return widened;
  return std::set<std::string>{"application/xml", "text/xml"};
}

std::optional<NetIndexSet> NetXMLRequestOperation::acceptableStatusCodes() {
  if (auto widened = widenedStatusCodes(ClassName)) return widened;
  return NetHTTPRequestOperation::acceptableStatusCodes();
}

void NetXMLRequestOperation::addAcceptableStatusCodes(const NetIndexSet& codes) {
  // The current set, default or already widened, is passed along with the new codes.
  widenStatusCodes(ClassName, acceptableStatusCodes(), codes);
}

void NetXMLRequestOperation::addAcceptableContentTypes(const std::set<std::string>& types) {
  widenContentTypes(ClassName, acceptableContentTypes(), types);
}

bool NetXMLRequestOperation::canProcessRequest(const URLRequest& request) {
  // The comparison is case-sensitive: "/feed.XML" falls through to the Accept header test.
  if (request.URL() && request.URL()->pathExtension() == "xml") return true;
  return acceptHeaderMatches(acceptableContentTypes(), request);
}

platform::DispatchQueue NetXMLRequestOperation::processingQueue() {
  return NetProcessingQueue<NetXMLRequestOperation>("com.vantor.tollivance.networking.xml-request.processing");
}

std::shared_ptr<NetXMLRequestOperation> NetXMLRequestOperation::XMLParserRequestOperationWithRequest(
    URLRequest request, XMLParserSuccessBlock success, XMLParserFailureBlock failure) {
  auto operation = create(std::move(request));
  SuccessBlock successAdapter;
  if (success) {
    successAdapter = [success](const std::shared_ptr<NetHTTPRequestOperation>& operation, const Value& parser) {
      success(*operation->sharedRequest(), operation->HTTPResponse(), parserIn(parser));
    };
  }
  FailureBlock failureAdapter;
  if (failure) {
    failureAdapter = [failure](const std::shared_ptr<NetHTTPRequestOperation>& operation, const Error& error) {
      std::shared_ptr<XMLParser> parser;
      // Only an XML operation can supply a parser; for any other class the failure block gets
      // null.
      if (auto xml = std::dynamic_pointer_cast<NetXMLRequestOperation>(operation)) parser = xml->responseXMLParser();
      failure(*operation->sharedRequest(), operation->HTTPResponse(), error, parser);
    };
  }
  operation->setCompletionBlockWithSuccess(std::move(successAdapter), std::move(failureAdapter));
  return operation;
}

std::shared_ptr<XMLParser> NetXMLRequestOperation::responseXMLParser() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Before the operation finishes, or with an empty body, nothing is cached, so a later call can
  // still make the parser.
  if (!responseXMLParser_ && isFinished() && responseData_ && !responseData_->empty()) {
    responseXMLParser_ = XMLParser::create(*responseData_);
  }
  return responseXMLParser_;
}

std::optional<Error> NetXMLRequestOperation::XMLError() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return XMLError_;
}

void NetXMLRequestOperation::setXMLError(std::optional<Error> error) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  XMLError_ = std::move(error);
}

std::optional<Error> NetXMLRequestOperation::error() const {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The XML error takes precedence over any HTTP or connection error.
    if (XMLError_) return XMLError_;
  }
  return NetHTTPRequestOperation::error();
}

void NetXMLRequestOperation::cancel() {
  NetHTTPRequestOperation::cancel();
  std::shared_ptr<XMLParser> parser;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The parser is copied under the lock and its delegate cleared after the lock is released.
    parser = responseXMLParser_;
  }
  if (parser) parser->setDelegate(nullptr);
}

void NetXMLRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  setCompletionWithOutcome(
      *this, std::move(success), std::move(failure),
      [](NetXMLRequestOperation& op, std::shared_ptr<const Value>& result) -> std::optional<Error> {
        // The parser is made before the error test, so it is cached even on failure and the
        // failure adapter can read it back. With an empty body, result stays unset and the success
        // block gets a null parser.
        auto parser = op.responseXMLParser();
        if (auto error = op.error()) return error;
        if (parser) result = std::make_shared<const Value>(parser);
        return std::nullopt;
      });
}

std::vector<std::string> NetXMLRequestOperation::classChain() const {
  auto chain = NetHTTPRequestOperation::classChain();
  // For example, {"NetXMLRequestOperation"} is put in front of the parent's chain, which ends in
  // "NSObject".
  chain.insert(chain.begin(), ClassName);
  return chain;
}

std::shared_ptr<NetURLConnectionOperation> NetXMLRequestOperation::makeOperationWithRequest(
    const URLRequest& request) const {
  // Copies and decoded archives therefore stay XML operations.
  return NetXMLRequestOperation::create(request);
}
