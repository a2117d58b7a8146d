#pragma once

// The HTTP request operation for image bodies (the common image types, or a URL ending in an
// image extension): the body is decoded into an image at the screen's scale on a shared
// concurrent queue and handed to the caller on the main queue. A body that does not decode
// still counts as success, with no image.

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "network/http/NetHTTPRequestOperation.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/UIImage.h"

class NetImageRequestOperation : public NetHTTPRequestOperation {
 public:
  using ImageProcessingBlock =
      std::function<std::shared_ptr<platform::UIImage>(const std::shared_ptr<platform::UIImage>&)>;
  // The image is null when the body did not decode.
  using ImageSuccessBlock = std::function<void(const platform::URLRequest& request,
                                               const std::shared_ptr<platform::HTTPURLResponse>& response,
                                               const std::shared_ptr<platform::UIImage>& image)>;
  // The response may be null.
  using ImageFailureBlock =
      std::function<void(const platform::URLRequest& request,
                         const std::shared_ptr<platform::HTTPURLResponse>& response, const platform::Error& error)>;

  static std::shared_ptr<NetImageRequestOperation> create(platform::URLRequest request);
  // imageScale() starts as the main screen's scale.
  explicit NetImageRequestOperation(platform::URLRequest request);

  // A new operation whose success calls `success` with the image alone; not yet enqueued.
  static std::shared_ptr<NetImageRequestOperation> imageRequestOperationWithRequest(
      platform::URLRequest request, std::function<void(const std::shared_ptr<platform::UIImage>& image)> success);
  // A new operation: with a processing block, the image goes through it on the processing
  // queue before the success block gets it. Not yet enqueued.
  static std::shared_ptr<NetImageRequestOperation> imageRequestOperationWithRequest(
      platform::URLRequest request, ImageProcessingBlock imageProcessingBlock, ImageSuccessBlock success,
      ImageFailureBlock failure);

  static const char* const ClassName;  // "NetImageRequestOperation"
  static NetHTTPOperationClass operationClass();
  // "image/tiff", "image/jpeg", "image/gif", "image/png", "image/ico", "image/x-icon",
  // "image/bmp", "image/x-bmp", "image/x-xbitmap", "image/x-win-bitmap" unless widened.
  static NetContentTypeSet acceptableContentTypes();
  static std::optional<NetIndexSet> acceptableStatusCodes();
  static void addAcceptableStatusCodes(const NetIndexSet& codes);
  static void addAcceptableContentTypes(const std::set<std::string>& types);
  // A URL path ending in "tif", "tiff", "jpg", "jpeg", "gif", "png", "ico", "bmp" or "cur"
  // (case-sensitive), or an "Accept" header naming one of the types.
  static bool canProcessRequest(const platform::URLRequest& request);

  std::optional<NetIndexSet> classAcceptableStatusCodes() const override { return acceptableStatusCodes(); }
  NetContentTypeSet classAcceptableContentTypes() const override { return acceptableContentTypes(); }

  // The shared concurrent queue bodies are decoded on.
  static platform::DispatchQueue processingQueue();

  // The body decoded, over the decoded bitmap at imageScale() and the file's orientation;
  // made on first access once the operation has finished with a non-empty body. Null before
  // that, and while the body does not decode (it is tried again at the next access).
  std::shared_ptr<platform::UIImage> responseImage();
  platform::CGFloat imageScale() const;
  // A different scale drops the image made so far, so the next access decodes again.
  void setImageScale(platform::CGFloat scale);

  // The HTTP error is tested on the processing queue, before decoding; the success block gets
  // the image (null when the body did not decode).
  void setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) override;

  std::string className() const override { return ClassName; }

 protected:
  std::shared_ptr<NetURLConnectionOperation> makeOperationWithRequest(
      const platform::URLRequest& request) const override;
  std::vector<std::string> classChain() const override;

 private:
  std::shared_ptr<platform::UIImage> responseImage_;
  platform::CGFloat imageScale_;
};
