#pragma once

// The HTTP request operation for property-list bodies ("application/x-plist" or a ".plist"
// URL): the body is parsed (XML or binary) on a shared concurrent queue and handed to the
// caller on the main queue; a body that does not parse is a failure with the parser's error.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "network/http/NetHTTPRequestOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/foundation/PropertyList.h"

class NetPropertyListRequestOperation : public NetHTTPRequestOperation {
 public:
  // The property list is null when the body held none.
  using PropertyListSuccessBlock = std::function<void(const platform::URLRequest& request,
                                                      const std::shared_ptr<platform::HTTPURLResponse>& response,
                                                      const platform::Value& propertyList)>;
  // The response may be null; the property list is the body parsed, or null.
  using PropertyListFailureBlock = std::function<void(
      const platform::URLRequest& request, const std::shared_ptr<platform::HTTPURLResponse>& response,
      const platform::Error& error, const platform::Value& propertyList)>;

  static std::shared_ptr<NetPropertyListRequestOperation> create(platform::URLRequest request);
  explicit NetPropertyListRequestOperation(platform::URLRequest request);

  // A new operation whose completion calls the blocks; not yet enqueued.
  static std::shared_ptr<NetPropertyListRequestOperation> propertyListRequestOperationWithRequest(
      platform::URLRequest request, PropertyListSuccessBlock success, PropertyListFailureBlock failure);

  static const char* const ClassName;  // "NetPropertyListRequestOperation"
  static NetHTTPOperationClass operationClass();
  // "application/x-plist" unless widened.
  static NetContentTypeSet acceptableContentTypes();
  static std::optional<NetIndexSet> acceptableStatusCodes();
  static void addAcceptableStatusCodes(const NetIndexSet& codes);
  static void addAcceptableContentTypes(const std::set<std::string>& types);
  // A URL path ending in ".plist" (case-sensitive), or an "Accept" header naming the type.
  static bool canProcessRequest(const platform::URLRequest& request);

  std::optional<NetIndexSet> classAcceptableStatusCodes() const override { return acceptableStatusCodes(); }
  NetContentTypeSet classAcceptableContentTypes() const override { return acceptableContentTypes(); }

  // The shared concurrent queue bodies are parsed on.
  static platform::DispatchQueue processingQueue();

  // The parsed body, made on first access once the operation has finished with a non-empty
  // body; null before, for an empty body, and while the body does not parse.
  platform::Value responsePropertyList();
  // Kept for callers; 0 (immutable containers) at creation. Parsing always gives values.
  std::uint64_t propertyListReadOptions() const { return propertyListReadOptions_; }
  void setPropertyListReadOptions(std::uint64_t options) { propertyListReadOptions_ = options; }
  // The format the parser detected; nullopt before a successful parse.
  std::optional<platform::PropertyListFormat> propertyListFormat() const;
  std::optional<platform::Error> propertyListError() const;

  // The parse error when there is one, else the HTTP error.
  std::optional<platform::Error> error() const override;
  // The HTTP error is tested where the completion runs; parsing happens on the processing
  // queue, and a parse error goes to the failure block. The success block gets the property
  // list.
  void setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) override;

  std::string className() const override { return ClassName; }

 protected:
  std::shared_ptr<NetURLConnectionOperation> makeOperationWithRequest(
      const platform::URLRequest& request) const override;
  std::vector<std::string> classChain() const override;

 private:
  std::optional<platform::Value> responsePropertyList_;
  std::uint64_t propertyListReadOptions_ = 0;
  std::optional<platform::PropertyListFormat> propertyListFormat_;
  std::optional<platform::Error> propertyListError_;
};
