/*
 * Specializes the HTTP operation for images. It accepts a fixed list of image MIME types unless
 * that list is widened, and claims a request by its URL's path extension or its Accept header.
 * Once the operation has finished, it decodes the body into an image at imageScale (by default the
 * main screen's scale) and caches it until the scale changes. The factory methods wrap image-level
 * blocks into the base success and failure blocks. The overridden completion setter then hands
 * those blocks the decoded image instead of the raw data, with an optional processing step run on
 * the class's processing queue.
 */
#include "network/http/NetImageRequestOperation.h"

#include "network/http/NetOperationClassSupport.h"
#include "platform/graphics/Screen.h"

using platform::Error;
using platform::UIImage;
using platform::URLRequest;
using platform::Value;

const char* const NetImageRequestOperation::ClassName = "NetImageRequestOperation";

namespace {

std::shared_ptr<UIImage> imageIn(const Value& value) { return value.asObject<UIImage>(); }

}  // namespace

std::shared_ptr<NetImageRequestOperation> NetImageRequestOperation::create(URLRequest request) {
  return std::make_shared<NetImageRequestOperation>(std::move(request));
}

NetImageRequestOperation::NetImageRequestOperation(URLRequest request)
    : NetHTTPRequestOperation(std::move(request)), imageScale_(platform::UIScreen::mainScreen().scale()) {}

NetHTTPOperationClass NetImageRequestOperation::operationClass() {
  // Registers this class with NetHTTPRequestOperation as its superclass.
  return NetOperationClassOf<NetImageRequestOperation>(NetHTTPRequestOperation::ClassName);
}

NetContentTypeSet NetImageRequestOperation::acceptableContentTypes() {
  if (auto widened = widenedContentTypes(ClassName)) return widened;
  // Ten image types by default; a widened set replaces them.
  return std::set<std::string>{"image/tiff",   "image/jpeg", "image/gif",   "image/png",       "image/ico",
                               "image/x-icon", "image/bmp",  "image/x-bmp", "image/x-xbitmap", "image/x-win-bitmap"};
}

std::optional<NetIndexSet> NetImageRequestOperation::acceptableStatusCodes() {
  if (auto widened = widenedStatusCodes(ClassName)) return widened;
  // Falls back to the base class's answer, so widening the base status codes also applies here
  // until this class is widened itself.
  return NetHTTPRequestOperation::acceptableStatusCodes();
}

void NetImageRequestOperation::addAcceptableStatusCodes(const NetIndexSet& codes) {
  widenStatusCodes(ClassName, acceptableStatusCodes(), codes);
}

void NetImageRequestOperation::addAcceptableContentTypes(const std::set<std::string>& types) {
  widenContentTypes(ClassName, acceptableContentTypes(), types);
}

bool NetImageRequestOperation::canProcessRequest(const URLRequest& request) {
  static const std::set<std::string> kExtensions = {"tif", "tiff", "jpg", "jpeg", "gif", "png", "ico", "bmp", "cur"};
  // The extension is checked first: a URL ending in ".png" is claimed whatever its Accept header
  // says. Extensions are compared exactly as listed.
  if (request.URL() && kExtensions.count(request.URL()->pathExtension())) return true;
  return acceptHeaderMatches(acceptableContentTypes(), request);
}

platform::DispatchQueue NetImageRequestOperation::processingQueue() {
  return NetProcessingQueue<NetImageRequestOperation>("com.vantor.tollivance.networking.image-request.processing");
}

std::shared_ptr<NetImageRequestOperation> NetImageRequestOperation::imageRequestOperationWithRequest(
    URLRequest request, std::function<void(const std::shared_ptr<UIImage>& image)> success) {
  ImageSuccessBlock full;
  if (success) {
    full = [success](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&,
                     const std::shared_ptr<UIImage>& image) { success(image); };
  }
  // The short form drops the request and response from the success call and has no processing step
  // or failure block.
  return imageRequestOperationWithRequest(std::move(request), nullptr, std::move(full), nullptr);
}

std::shared_ptr<NetImageRequestOperation> NetImageRequestOperation::imageRequestOperationWithRequest(
    URLRequest request, ImageProcessingBlock imageProcessingBlock, ImageSuccessBlock success,
    ImageFailureBlock failure) {
  auto operation = create(std::move(request));
  SuccessBlock successWrapper = [processing = std::move(imageProcessingBlock), success = std::move(success)](
                                    const std::shared_ptr<NetHTTPRequestOperation>& operation, const Value& object) {
    // Without a success block the processing step is skipped as well.
    if (!success) return;
    auto image = imageIn(object);
    if (processing) {
      auto imageOperation = std::static_pointer_cast<NetImageRequestOperation>(operation);
      // Processing runs on the processing queue and the result comes back to the success queue;
      // without processing, the block runs directly on the success queue this wrapper already runs
      // on.
      processingQueue().async([imageOperation, processing, success, image] {
        auto processed = processing(image);
        imageOperation->successQueue().async([imageOperation, success, processed] {
          success(*imageOperation->sharedRequest(), imageOperation->HTTPResponse(), processed);
        });
      });
    } else {
      success(*operation->sharedRequest(), operation->HTTPResponse(), image);
    }
  };
  FailureBlock failureWrapper = [failure = std::move(failure)](
                                    const std::shared_ptr<NetHTTPRequestOperation>& operation, const Error& error) {
    if (failure) failure(*operation->sharedRequest(), operation->HTTPResponse(), error);
  };
  // The call is virtual, so the image override below is used, and `object` holds the decoded
  // image.
  operation->setCompletionBlockWithSuccess(std::move(successWrapper), std::move(failureWrapper));
  return operation;
}

std::shared_ptr<UIImage> NetImageRequestOperation::responseImage() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // Decodes only after the operation has finished with non-empty data; a failed decode leaves the
  // cache empty, so the next call tries again.
  if (!responseImage_ && isFinished() && responseData_ && !responseData_->empty()) {
    if (auto decoded = UIImage::imageWithData(*responseData_)) {
      // Rebuilt from the decoded image's CGImage at imageScale_, keeping the original orientation.
      responseImage_ = UIImage::imageWithCGImage(decoded->CGImage(), imageScale_, decoded->imageOrientation());
    }
  }
  return responseImage_;
}

platform::CGFloat NetImageRequestOperation::imageScale() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return imageScale_;
}

void NetImageRequestOperation::setImageScale(platform::CGFloat scale) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  // An unchanged scale keeps the cached image; a new scale drops it so the next responseImage call
  // decodes at that scale.
  if (scale == imageScale_) return;
  imageScale_ = scale;
  responseImage_.reset();
}

void NetImageRequestOperation::setCompletionBlockWithSuccess(SuccessBlock success, FailureBlock failure) {
  setCompletionWithOutcome(
      *this, std::move(success), std::move(failure),
      [](NetImageRequestOperation& op, std::shared_ptr<const Value>& result) -> std::optional<Error> {
        // A response error goes to the failure block; a missing image is not an error, and the
        // success block then gets a null Value.
        if (auto error = op.error()) return error;
        if (auto image = op.responseImage()) result = std::make_shared<const Value>(image);
        return std::nullopt;
      });
}

std::vector<std::string> NetImageRequestOperation::classChain() const {
  auto chain = NetHTTPRequestOperation::classChain();
  // Most-derived name first, followed by the HTTP operation's chain.
  chain.insert(chain.begin(), ClassName);
  return chain;
}

std::shared_ptr<NetURLConnectionOperation> NetImageRequestOperation::makeOperationWithRequest(
    const URLRequest& request) const {
  // Makes an image operation for the given request.
  return NetImageRequestOperation::create(request);
}
