#pragma once

// The HTTP request operation for JSON bodies: accepts the JSON content types, parses the body
// with the persistence framework's JSONCodec on a shared concurrent queue, logs every parsed
// response (secrets masked) and hands the object to the caller on the main queue. A body that
// is empty, a single space or not JSON counts as success without JSON.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "network/http/NetHTTPRequestOperation.h"
#include "platform/dispatch/DispatchQueue.h"

class NetJSONRequestOperation : public NetHTTPRequestOperation {
 public:
  // The JSON is null when the body held none.
  using JSONSuccessBlock =
      std::function<void(const platform::URLRequest& request,
                         const std::shared_ptr<platform::HTTPURLResponse>& response, const platform::Value& JSON)>;
  // The response may be null; the JSON is the error body parsed, or null.
  using JSONFailureBlock = std::function<void(const platform::URLRequest& request,
                                              const std::shared_ptr<platform::HTTPURLResponse>& response,
                                              const platform::Error& error, const platform::Value& JSON)>;
  // The parsed body as the operation keeps it, shared rather than copied; null when the body
  // held none.
  using SharedJSONSuccessBlock = std::function<void(const platform::URLRequest& request,
                                                    const std::shared_ptr<platform::HTTPURLResponse>& response,
                                                    const std::shared_ptr<const platform::Value>& JSON)>;

  static std::shared_ptr<NetJSONRequestOperation> create(platform::URLRequest request);
  explicit NetJSONRequestOperation(platform::URLRequest request);
  ~NetJSONRequestOperation() override;

  // A new operation whose completion calls the blocks (logging the JSON before the success
  // block); not yet enqueued.
  static std::shared_ptr<NetJSONRequestOperation> JSONRequestOperationWithRequest(platform::URLRequest request,
                                                                                  JSONSuccessBlock success,
                                                                                  JSONFailureBlock failure);
  // The same, the success block sharing the parsed body (for callers that keep it).
  static std::shared_ptr<NetJSONRequestOperation> JSONRequestOperationSharingJSON(platform::URLRequest request,
                                                                                  SharedJSONSuccessBlock success,
                                                                                  JSONFailureBlock failure);

  static const char* const ClassName;  // "NetJSONRequestOperation"
  static NetHTTPOperationClass operationClass();
  // "application/json", "text/json", "text/javascript" unless widened.
  static NetContentTypeSet acceptableContentTypes();
  static std::optional<NetIndexSet> acceptableStatusCodes();
  static void addAcceptableStatusCodes(const NetIndexSet& codes);
  static void addAcceptableContentTypes(const std::set<std::string>& types);
  // A URL path ending in ".json", or an "Accept" header naming one of the JSON types.
  static bool canProcessRequest(const platform::URLRequest& request);

  std::optional<NetIndexSet> classAcceptableStatusCodes() const override { return acceptableStatusCodes(); }
  NetContentTypeSet classAcceptableContentTypes() const override { return acceptableContentTypes(); }

  // The shared concurrent queue successful bodies are parsed on.
  static platform::DispatchQueue processingQueue();

  // The parsed body, made once after the operation has finished; null while there is none.
  platform::Value responseJSON();
  std::optional<platform::Error> JSONError() const;
  std::uint64_t JSONReadingOptions() const { return JSONReadingOptions_; }
  void setJSONReadingOptions(std::uint64_t options) { JSONReadingOptions_ = options; }

  std::optional<platform::Error> error() const override;
  // The success block gets the parsed JSON (parsed on the processing queue).
  void setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) override;

  std::string className() const override { return ClassName; }

 protected:
  std::shared_ptr<NetURLConnectionOperation> makeOperationWithRequest(
      const platform::URLRequest& request) const override;
  std::vector<std::string> classChain() const override;

 private:
  // The parsed body, made once (null until then); what responseJSON() copies.
  std::shared_ptr<const platform::Value> parsedJSON();

  std::shared_ptr<const platform::Value> responseJSON_;
  bool parsedOnTransferThread_ = false;
  std::optional<platform::Error> JSONError_;
  std::uint64_t JSONReadingOptions_ = 0;
};
