#pragma once

// Share reporting: a list of shares (platform, post id, user id, extra values) becomes one
// request to the collector's share log "<base>/share/api/<app key>/?...", run by an operation
// on a queue of its own (two at a time). Each request's reply, parsed as JSON, goes to that
// request's own completion on the main queue.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/Operation.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// One share.
class TallySocialPost {
 public:
  // A blank platform type is logged; the record is still made.
  TallySocialPost(std::string platformType, std::optional<std::string> postId, std::optional<std::string> usid,
                  std::optional<platform::Dictionary> param = std::nullopt);
  std::string platformType;
  std::optional<std::string> postId;
  std::optional<std::string> userId;
  std::optional<platform::Dictionary> param;
  std::string description() const;
};

// The parsed reply (nullopt when there was none or it was not JSON) and the failure, if any.
using TallySocialCompletion =
    std::function<void(const std::optional<platform::Value>& result, const std::optional<platform::Error>& error)>;

class TallySocialOperation;

class TallySocialOperateDelegate {
 public:
  virtual ~TallySocialOperateDelegate() = default;
  virtual void TallyOperate_Finish(TallySocialOperation& operation, const std::optional<platform::Data>& data,
                                   const std::optional<platform::Error>& error) = 0;
};

// Loads one share request on the queue's thread (GET without a body, else a form POST), 10 s
// at most, past any cached response; the shared URL cache is left as it is.
class TallySocialOperation : public platform::Operation {
 public:
  TallySocialOperation(std::string url, std::optional<platform::Data> postBody, TallySocialOperateDelegate* delegate,
                       TallySocialCompletion completion);
  void main() override;

  const std::string& requestString() const { return requestString_; }
  const std::optional<platform::Data>& postData() const { return postData_; }
  const platform::Data& receivedData() const { return receivedData_; }
  std::int64_t statusCode() const { return statusCode_; }
  std::int64_t tag = 0;
  const TallySocialCompletion& completion() const { return completion_; }

 private:
  std::string requestString_;
  std::optional<platform::Data> postData_;
  platform::Data receivedData_;
  std::int64_t statusCode_ = 0;
  TallySocialOperateDelegate* delegate_;  // the singleton, which outlives its queue's operations
  TallySocialCompletion completion_;
};

class TallySocialAnalytics : public TallySocialOperateDelegate {
 public:
  static TallySocialAnalytics& sharedInstance();

  // Logs and stops on an empty list or an empty app key; else the singleton's request.
  static void postShareCounts(const std::vector<TallySocialPost>& posts, const std::string& appKey,
                              const std::optional<std::string>& topic, TallySocialCompletion completion);
  void postShares(const std::vector<TallySocialPost>& posts, const std::string& appKey,
                  const std::optional<std::string>& topic, TallySocialCompletion completion);
  // Builds the request text (every value percent-escaped; list elements joined by ",") and
  // queues it. The base is the share address set here, else the collector's.
  void postPlatform(const std::vector<std::string>& platforms, const std::string& appKey,
                    const std::vector<std::string>& users, const std::vector<std::string>& postIds,
                    const std::optional<std::string>& topic, const std::optional<platform::Data>& paramData,
                    TallySocialCompletion completion);
  void TallyOperate_Finish(TallySocialOperation& operation, const std::optional<platform::Data>& data,
                           const std::optional<platform::Error>& error) override;
  // The elements joined with ","; nullopt (logged) for an empty list.
  static std::optional<std::string> convertArrayToString(const std::vector<std::string>& items);

  static void setBaseURL(std::string base);
  static std::string baseURL();
  // The request text for these lists, as it is sent.
  static std::string requestString(const std::vector<std::string>& platforms, const std::string& appKey,
                                   const std::vector<std::string>& users, const std::vector<std::string>& postIds,
                                   const std::optional<std::string>& topic);
  void waitUntilIdle();

 private:
  TallySocialAnalytics();
  std::shared_ptr<platform::OperationQueue> queue_;
};
