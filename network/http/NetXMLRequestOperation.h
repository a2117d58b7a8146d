#pragma once

// The HTTP request operation for XML bodies ("application/xml", "text/xml" or a ".xml" URL):
// it hands out an XML parser over the body, made on a shared concurrent queue but not started;
// the receiver sets the parser's delegate and runs it.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "network/http/NetHTTPRequestOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/XMLParser.h"

class NetXMLRequestOperation : public NetHTTPRequestOperation {
 public:
  // The parser is null when the body was empty.
  using XMLParserSuccessBlock = std::function<void(const platform::URLRequest& request,
                                                   const std::shared_ptr<platform::HTTPURLResponse>& response,
                                                   const std::shared_ptr<platform::XMLParser>& parser)>;
  // The response may be null; the parser is over the error body, or null.
  using XMLParserFailureBlock = std::function<void(
      const platform::URLRequest& request, const std::shared_ptr<platform::HTTPURLResponse>& response,
      const platform::Error& error, const std::shared_ptr<platform::XMLParser>& parser)>;

  static std::shared_ptr<NetXMLRequestOperation> create(platform::URLRequest request);
  explicit NetXMLRequestOperation(platform::URLRequest request);

  // A new operation whose completion calls the blocks; not yet enqueued.
  static std::shared_ptr<NetXMLRequestOperation> XMLParserRequestOperationWithRequest(platform::URLRequest request,
                                                                                      XMLParserSuccessBlock success,
                                                                                      XMLParserFailureBlock failure);

  static const char* const ClassName;  // "NetXMLRequestOperation"
  static NetHTTPOperationClass operationClass();
  // "application/xml", "text/xml" unless widened.
  static NetContentTypeSet acceptableContentTypes();
  static std::optional<NetIndexSet> acceptableStatusCodes();
  static void addAcceptableStatusCodes(const NetIndexSet& codes);
  static void addAcceptableContentTypes(const std::set<std::string>& types);
  // A URL path ending in ".xml" (case-sensitive), or an "Accept" header naming one of the types.
  static bool canProcessRequest(const platform::URLRequest& request);

  std::optional<NetIndexSet> classAcceptableStatusCodes() const override { return acceptableStatusCodes(); }
  NetContentTypeSet classAcceptableContentTypes() const override { return acceptableContentTypes(); }

  // The shared concurrent queue parsers are made on.
  static platform::DispatchQueue processingQueue();

  // A parser over the body, made on first access once the operation has finished with a
  // non-empty body; never started here.
  std::shared_ptr<platform::XMLParser> responseXMLParser();
  // Settable by callers (for instance from their parser delegate); never set here.
  std::optional<platform::Error> XMLError() const;
  void setXMLError(std::optional<platform::Error> error);

  // XMLError() when set, else the HTTP error.
  std::optional<platform::Error> error() const override;
  // Also leaves the response parser without a delegate.
  void cancel() override;
  // On the processing queue the parser is made first, then the error is tested; the success
  // block gets the parser.
  void setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) override;

  std::string className() const override { return ClassName; }

 protected:
  std::shared_ptr<NetURLConnectionOperation> makeOperationWithRequest(
      const platform::URLRequest& request) const override;
  std::vector<std::string> classChain() const override;

 private:
  std::shared_ptr<platform::XMLParser> responseXMLParser_;
  std::optional<platform::Error> XMLError_;
};
