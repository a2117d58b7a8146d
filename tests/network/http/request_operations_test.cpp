#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "network/http/NetHTTPClient.h"
#include "network/http/NetImageRequestOperation.h"
#include "network/http/ui/UIImageView+NetHTTP.h"
#include "platform/dispatch/Thread.h"
#include "platform/graphics/UIGraphics.h"
#include "network/http/NetHTTPConstants.h"
#include "network/http/NetPropertyListRequestOperation.h"
#include "network/http/NetXMLRequestOperation.h"
#include "platform/dispatch/OperationQueue.h"
#include "platform/dispatch/RunMain.h"
#include "platform/foundation/PropertyList.h"
#include "tests/support/TestSupport.h"
#include "tests/support/server/TestServer.h"

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

struct Reply {
  int status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
  bool hold = false;  // answer only once the test releases the server
};

// A server whose answers are set per path before the request.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.on("GET", "/.*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = replies_.find(req.path);
        if (it == replies_.end()) {
          res.status = 404;
          return;
        }
        reply = it->second;
      }
      if (reply.hold) server_.holdUntilReleased();
      res.status = reply.status;
      if (reply.contentType.empty()) {
        res.body = reply.body;
      } else {
        res.set_content(reply.body, reply.contentType.c_str());
      }
    });
  }

  URLRequest request(std::string path, const Reply& reply) {
    std::replace(path.begin(), path.end(), ' ', '-');
    {
      std::lock_guard<std::mutex> lock(mutex_);
      replies_[path] = reply;
    }
    return URLRequest(Url::URLWithString(server_.url(path)));
  }

  // Runs the operation on a queue and the main loop until `done` holds.
  void run(const std::shared_ptr<platform::Operation>& operation, const std::function<bool()>& done) {
    queue_->addOperation(operation);
    ASSERT_TRUE(platform::runMainUntil(done, 10));
  }

  tollivance_test::TestServer server_;
  std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::shared_ptr<platform::OperationQueue> queue_ = platform::OperationQueue::create();
};

std::string binaryPlist(const Value& value) {
  auto data = platform::PropertyListSerialization::dataWithPropertyList(value, platform::PropertyListFormat::Binary);
  return data ? std::string(data->begin(), data->end()) : std::string();
}

// ---- which requests each class takes --------------------------------------------------------------

TEST(RequestOperationClasses, AcceptByExactExtensionOrAcceptHeader) {
  struct Case {
    const char* url;
    const char* accept;  // nullptr: no header
    bool plist;
    bool xml;
  };
  const Case cases[] = {
      {"http://h/a/list.plist", nullptr, true, false},
      {"http://h/a/list.PLIST", nullptr, false, false},  // the extension test is case-sensitive
      {"http://h/feed.xml", nullptr, false, true},
      {"http://h/feed.xml?x=1", nullptr, false, true},
      {"http://h/feed.XML", nullptr, false, false},
      {"http://h/data", "application/x-plist", true, false},
      {"http://h/data", "text/html, text/xml;q=0.5", false, true},
      {"http://h/data", "application/xml", false, true},
      {"http://h/data", "application/json", false, false},
      {"http://h/data", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + (c.accept ? c.accept : "(no Accept)"));
    URLRequest request(Url::URLWithString(c.url));
    if (c.accept) request.setValueForHTTPHeaderField(std::string(c.accept), "Accept");
    EXPECT_EQ(NetPropertyListRequestOperation::canProcessRequest(request), c.plist);
    EXPECT_EQ(NetXMLRequestOperation::canProcessRequest(request), c.xml);
  }
  EXPECT_EQ(*NetPropertyListRequestOperation::acceptableContentTypes(), (std::set<std::string>{"application/x-plist"}));
  EXPECT_EQ(*NetXMLRequestOperation::acceptableContentTypes(), (std::set<std::string>{"application/xml", "text/xml"}));
}

TEST(RequestOperationClasses, ClientPicksRegisteredClassesByName) {
  auto client = NetHTTPClient::clientWithBaseURL(*Url::URLWithString("http://127.0.0.1:9/"));
  ASSERT_TRUE(client->registerHTTPOperationClass(NetPropertyListRequestOperation::ClassName));
  ASSERT_TRUE(client->registerHTTPOperationClass(NetXMLRequestOperation::ClassName));
  auto xml = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", "feed.xml", std::nullopt),
                                                     nullptr, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<NetXMLRequestOperation>(xml));
  auto plist = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", "a.plist", std::nullopt),
                                                       nullptr, nullptr);
  EXPECT_TRUE(std::dynamic_pointer_cast<NetPropertyListRequestOperation>(plist));
  auto other = client->HTTPRequestOperationWithRequest(client->requestWithMethod("GET", "a.json", std::nullopt),
                                                       nullptr, nullptr);
  EXPECT_EQ(other->className(), "NetHTTPRequestOperation");
  // Copies keep their class.
  EXPECT_TRUE(std::dynamic_pointer_cast<NetXMLRequestOperation>(xml->copy()));
}

// ---- property lists -------------------------------------------------------------------------------

struct PlistOutcome {
  bool done = false;
  bool succeeded = false;
  Value propertyList;
  std::optional<Error> error;
};

using PropertyListOperations = Fixture;

TEST_F(PropertyListOperations, AcceptAndRefuse) {
  Value list(Dictionary{{"name", Value("报告")}, {"n", Value(3)}});
  auto xmlData = platform::PropertyListSerialization::dataWithPropertyList(list, platform::PropertyListFormat::XML);
  ASSERT_TRUE(xmlData);
  struct Case {
    const char* name;
    Reply reply;
    bool succeeds;
    long long code;  // of the failure
    std::optional<platform::PropertyListFormat> format;
  };
  const Case cases[] = {
      {"xml",
       {200, "application/x-plist", std::string(xmlData->begin(), xmlData->end())},
       true,
       0,
       platform::PropertyListFormat::XML},
      {"binary", {200, "application/x-plist", binaryPlist(list)}, true, 0, platform::PropertyListFormat::Binary},
      // The constructor's failure block gets the body parsed as well.
      {"wrong type",
       {200, "text/html", binaryPlist(list)},
       false,
       NetHTTPErrorCannotDecodeContentData,
       platform::PropertyListFormat::Binary},
      {"bad status",
       {500, "application/x-plist", binaryPlist(list)},
       false,
       NetHTTPErrorBadServerResponse,
       platform::PropertyListFormat::Binary},
      {"does not parse",
       {200, "application/x-plist", "<plist><dict><key>k</dict>"},
       false,
       platform::kPropertyListReadCorruptError,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<PlistOutcome>();
    auto operation = NetPropertyListRequestOperation::propertyListRequestOperationWithRequest(
        request(std::string("/") + c.name, c.reply),
        [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Value& plist) {
          outcome->done = outcome->succeeded = true;
          outcome->propertyList = plist;
        },
        [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>& response, const Error& error,
                  const Value& plist) {
          EXPECT_TRUE(response);
          outcome->done = true;
          outcome->error = error;
          outcome->propertyList = plist;
        });
    run(operation, [&] { return outcome->done; });
    EXPECT_EQ(outcome->succeeded, c.succeeds);
    EXPECT_EQ(operation->propertyListFormat(), c.format);
    if (c.succeeds) {
      EXPECT_EQ(outcome->propertyList, list);
      EXPECT_FALSE(operation->error());
    } else {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->code, c.code);
      EXPECT_EQ(*outcome->error, *operation->error());
      if (c.code == NetHTTPErrorBadServerResponse || c.code == NetHTTPErrorCannotDecodeContentData) {
        EXPECT_EQ(outcome->propertyList, list);
        EXPECT_EQ(outcome->error->domain, NetHTTPErrorDomain);
      } else if (c.code == platform::kPropertyListReadCorruptError) {
        EXPECT_TRUE(outcome->propertyList.isNull());
        EXPECT_EQ(outcome->error->domain, platform::kCocoaErrorDomain);
        EXPECT_EQ(operation->propertyListError(), outcome->error);
      }
    }
  }
}

TEST_F(PropertyListOperations, EmptyBodySucceedsWithoutAPropertyList) {
  auto outcome = std::make_shared<PlistOutcome>();
  auto operation = NetPropertyListRequestOperation::propertyListRequestOperationWithRequest(
      request("/empty", {200, "application/x-plist", ""}),
      [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Value& plist) {
        outcome->done = outcome->succeeded = true;
        outcome->propertyList = plist;
      },
      nullptr);
  run(operation, [&] { return outcome->done; });
  EXPECT_TRUE(outcome->succeeded);
  EXPECT_TRUE(outcome->propertyList.isNull());
  EXPECT_FALSE(operation->propertyListError());
}

// ---- XML ----------------------------------------------------------------------------------------

class Collector : public platform::XMLParserDelegate {
 public:
  std::vector<std::string> names;
  void didStartElement(platform::XMLParser&, const std::string& name, const std::optional<std::string>&,
                       const std::optional<std::string>&, const Dictionary&) override {
    names.push_back(name);
  }
};

struct XMLOutcome {
  bool done = false;
  bool succeeded = false;
  std::shared_ptr<platform::XMLParser> parser;
  std::optional<Error> error;
};

using XMLOperations = Fixture;

TEST_F(XMLOperations, AcceptAndRefuse) {
  const std::string feed = "<feed><entry/><entry/></feed>";
  struct Case {
    const char* name;
    Reply reply;
    bool succeeds;
    long long code;
  };
  const Case cases[] = {
      {"application-xml", {200, "application/xml", feed}, true, 0},
      {"text-xml", {200, "text/xml", feed}, true, 0},
      {"wrong type", {200, "application/json", feed}, false, NetHTTPErrorCannotDecodeContentData},
      {"bad status", {404, "text/xml", feed}, false, NetHTTPErrorBadServerResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<XMLOutcome>();
    auto operation = NetXMLRequestOperation::XMLParserRequestOperationWithRequest(
        request(std::string("/") + c.name, c.reply),
        [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&,
                  const std::shared_ptr<platform::XMLParser>& parser) {
          outcome->done = outcome->succeeded = true;
          outcome->parser = parser;
        },
        [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Error& error,
                  const std::shared_ptr<platform::XMLParser>& parser) {
          outcome->done = true;
          outcome->error = error;
          outcome->parser = parser;
        });
    run(operation, [&] { return outcome->done; });
    EXPECT_EQ(outcome->succeeded, c.succeeds);
    if (!c.succeeds) {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->domain, NetHTTPErrorDomain);
      EXPECT_EQ(outcome->error->code, c.code);
    }
    // Either way the parser is over the body and has not run yet: the receiver runs it.
    ASSERT_TRUE(outcome->parser);
    EXPECT_EQ(outcome->parser, operation->responseXMLParser());
    auto collector = std::make_shared<Collector>();
    outcome->parser->setDelegate(collector);
    EXPECT_TRUE(outcome->parser->parse());
    EXPECT_EQ(collector->names, (std::vector<std::string>{"feed", "entry", "entry"}));
  }
}

TEST_F(XMLOperations, XMLErrorTakesPrecedenceAndCancelDropsTheDelegate) {
  auto outcome = std::make_shared<XMLOutcome>();
  auto operation = NetXMLRequestOperation::XMLParserRequestOperationWithRequest(
      request("/doc.xml", {200, "text/xml", "<a/>"}),
      [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&,
                const std::shared_ptr<platform::XMLParser>& parser) {
        outcome->done = outcome->succeeded = true;
        outcome->parser = parser;
      },
      nullptr);
  run(operation, [&] { return outcome->done; });
  ASSERT_TRUE(outcome->parser);
  EXPECT_FALSE(operation->error());

  auto collector = std::make_shared<Collector>();
  outcome->parser->setDelegate(collector);
  operation->cancel();
  EXPECT_EQ(outcome->parser->delegate(), nullptr);

  Error mine("Feed", 7);
  operation->setXMLError(mine);
  EXPECT_EQ(operation->error(), mine);
}

TEST_F(XMLOperations, CancelledBeforeStartFailsWithTheCancellation) {
  auto outcome = std::make_shared<XMLOutcome>();
  auto operation = NetXMLRequestOperation::XMLParserRequestOperationWithRequest(
      request("/never.xml", {200, "text/xml", "<a/>"}), nullptr,
      [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>& response, const Error& error,
                const std::shared_ptr<platform::XMLParser>& parser) {
        EXPECT_FALSE(response);
        EXPECT_FALSE(parser);
        outcome->done = true;
        outcome->error = error;
      });
  operation->cancel();
  run(operation, [&] { return outcome->done; });
  ASSERT_TRUE(outcome->error);
  EXPECT_EQ(outcome->error->domain, platform::kURLErrorDomain);
  EXPECT_EQ(outcome->error->code, -999);
}

// ---- images ---------------------------------------------------------------------------------------

// PNG bytes of a 4 x 3 pixel image.
std::string pngBytes() {
  platform::UIGraphicsBeginImageContext(platform::CGSizeMake(4, 3));
  auto image = platform::UIGraphicsGetImageFromCurrentImageContext();
  platform::UIGraphicsEndImageContext();
  auto png = platform::UIImagePNGRepresentation(*image);
  return png ? std::string(png->begin(), png->end()) : std::string();
}

platform::Data pngData() {
  std::string png = pngBytes();
  return platform::Data(png.begin(), png.end());
}

TEST(ImageRequestOperationClass, AcceptsByExactExtensionOrAcceptHeader) {
  struct Case {
    const char* url;
    const char* accept;
    bool accepted;
  };
  const Case cases[] = {
      {"http://h/p.png", nullptr, true},
      {"http://h/p.PNG", nullptr, false},
      {"http://h/p.jpeg", nullptr, true},
      {"http://h/favicon.cur", nullptr, true},
      {"http://h/p.webp", nullptr, false},
      {"http://h/p", "image/x-icon", true},
      {"http://h/p", "image/webp, image/gif", true},
      {"http://h/p", "image/webp", false},
      {"http://h/p", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " / " + (c.accept ? c.accept : "(no Accept)"));
    URLRequest request(Url::URLWithString(c.url));
    if (c.accept) request.setValueForHTTPHeaderField(std::string(c.accept), "Accept");
    EXPECT_EQ(NetImageRequestOperation::canProcessRequest(request), c.accepted);
  }
  EXPECT_EQ(NetImageRequestOperation::acceptableContentTypes()->size(), 10u);
}

struct ImageOutcome {
  bool done = false;
  bool succeeded = false;
  std::shared_ptr<platform::UIImage> image;
  std::optional<Error> error;
};

using ImageOperations = Fixture;

TEST_F(ImageOperations, AcceptAndRefuse) {
  const std::string png = pngBytes();
  ASSERT_FALSE(png.empty());
  struct Case {
    const char* name;
    Reply reply;
    bool succeeds;
    bool hasImage;
    long long code;
  };
  const Case cases[] = {
      {"png", {200, "image/png", png}, true, true, 0},
      {"not an image", {200, "image/png", "definitely not a png"}, true, false, 0},
      {"empty", {200, "image/png", ""}, true, false, 0},
      {"wrong type", {200, "text/html", png}, false, false, NetHTTPErrorCannotDecodeContentData},
      {"bad status", {500, "image/png", png}, false, false, NetHTTPErrorBadServerResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = std::make_shared<ImageOutcome>();
    auto operation = NetImageRequestOperation::imageRequestOperationWithRequest(
        request(std::string("/") + c.name, c.reply), nullptr,
        [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>& response,
                  const std::shared_ptr<platform::UIImage>& image) {
          EXPECT_TRUE(response);
          outcome->done = outcome->succeeded = true;
          outcome->image = image;
        },
        [outcome](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Error& error) {
          outcome->done = true;
          outcome->error = error;
        });
    run(operation, [&] { return outcome->done; });
    EXPECT_EQ(outcome->succeeded, c.succeeds);
    EXPECT_EQ(outcome->image != nullptr, c.hasImage);
    if (c.hasImage) {
      // The screen's scale (2), whatever the file says.
      EXPECT_EQ(outcome->image->scale(), 2.0);
      EXPECT_EQ(outcome->image->size().width, 2.0);
      EXPECT_EQ(outcome->image->size().height, 1.5);
    }
    if (!c.succeeds) {
      ASSERT_TRUE(outcome->error);
      EXPECT_EQ(outcome->error->domain, NetHTTPErrorDomain);
      EXPECT_EQ(outcome->error->code, c.code);
    }
  }
}

TEST_F(ImageOperations, ScaleChangesRebuildTheImage) {
  std::shared_ptr<platform::UIImage> delivered;
  auto operation = NetImageRequestOperation::imageRequestOperationWithRequest(
      request("/p.png", {200, "image/png", pngBytes()}),
      [&](const std::shared_ptr<platform::UIImage>& image) { delivered = image; });
  EXPECT_EQ(operation->imageScale(), 2.0);
  EXPECT_FALSE(operation->responseImage());  // nothing before the operation finished
  run(operation, [&] { return delivered != nullptr; });
  EXPECT_EQ(operation->responseImage(), delivered);

  operation->setImageScale(2.0);  // the same scale keeps the image
  EXPECT_EQ(operation->responseImage(), delivered);
  operation->setImageScale(1.0);
  auto rebuilt = operation->responseImage();
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt, delivered);
  EXPECT_EQ(rebuilt->scale(), 1.0);
  EXPECT_EQ(rebuilt->size().width, 4.0);
  EXPECT_EQ(rebuilt->CGImage()->width(), 4u);
}

TEST_F(ImageOperations, ProcessingBlockRunsOffTheMainThread) {
  auto outcome = std::make_shared<ImageOutcome>();
  std::atomic<bool> processedOnMain{true};
  auto processedImage = platform::UIImage::imageWithData(pngData());
  std::string body = pngBytes();
  auto operation = NetImageRequestOperation::imageRequestOperationWithRequest(
      request("/p.png", {200, "image/png", body}),
      [&](const std::shared_ptr<platform::UIImage>& image) {
        processedOnMain = platform::Thread::isMainThread();
        EXPECT_TRUE(image);
        return processedImage;
      },
      [outcome](const URLRequest& request, const std::shared_ptr<platform::HTTPURLResponse>& response,
                const std::shared_ptr<platform::UIImage>& image) {
        EXPECT_TRUE(platform::Thread::isMainThread());
        EXPECT_TRUE(request.URL());
        EXPECT_EQ(response->statusCode(), 200);
        outcome->done = outcome->succeeded = true;
        outcome->image = image;
      },
      nullptr);
  run(operation, [&] { return outcome->done; });
  EXPECT_FALSE(processedOnMain);
  EXPECT_EQ(outcome->image, processedImage);
}

// ---- image views ----------------------------------------------------------------------------------

struct ViewCall {
  int successes = 0;
  int failures = 0;
  std::optional<URLRequest> request;
  std::shared_ptr<platform::HTTPURLResponse> response;
  std::shared_ptr<platform::UIImage> image;
  std::optional<Error> error;
};

using ImageViews = Fixture;

TEST_F(ImageViews, LoadsShowPlaceholderThenImageAndFillTheSharedCache) {
  auto view = platform::UIImageView::create();
  auto placeholder = platform::UIImage::imageWithData(pngData());
  URLRequest photo = request("/photo.png", {200, "image/png", pngBytes()});

  setImageWithURLRequest(view, photo, placeholder, nullptr, nullptr);
  EXPECT_EQ(view->image(), placeholder);
  ASSERT_TRUE(af_imageRequestOperation(*view));
  ASSERT_TRUE(platform::runMainUntil([&] { return view->image() != placeholder; }, 10));
  ASSERT_TRUE(view->image());
  EXPECT_EQ(view->image()->scale(), 2.0);
  EXPECT_FALSE(af_imageRequestOperation(*view));

  // A hit is answered before the call returns: the success block gets the image with no
  // request and no response, and the view is left alone.
  auto other = platform::UIImageView::create();
  ViewCall call;
  setImageWithURLRequest(
      other, photo, placeholder,
      [&](const std::optional<URLRequest>& request, const std::shared_ptr<platform::HTTPURLResponse>& response,
          const std::shared_ptr<platform::UIImage>& image) {
        ++call.successes;
        call.request = request;
        call.response = response;
        call.image = image;
      },
      nullptr);
  EXPECT_EQ(call.successes, 1);
  EXPECT_FALSE(call.request);
  EXPECT_FALSE(call.response);
  EXPECT_EQ(call.image, view->image());
  EXPECT_EQ(other->image(), nullptr);
  EXPECT_FALSE(af_imageRequestOperation(*other));
  EXPECT_EQ(server_.requestCount(), 1u);

  // Without a success block the hit goes onto the view.
  setImageWithURLRequest(other, photo, placeholder, nullptr, nullptr);
  EXPECT_EQ(other->image(), view->image());

  // A request that ignores local data is fetched again, and its image cached again.
  URLRequest reload = photo;
  reload.setCachePolicy(platform::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  setImageWithURLRequest(other, reload, nullptr, nullptr, nullptr);
  EXPECT_EQ(other->image(), nullptr);
  ASSERT_TRUE(platform::runMainUntil([&] { return other->image() != nullptr; }, 10));
  EXPECT_EQ(server_.requestCount(), 2u);
  EXPECT_EQ(af_sharedImageCache()->cachedImageForRequest(photo), other->image());
}

TEST_F(ImageViews, OnlyTheCurrentRequestReachesTheViewButEveryImageIsCached) {
  auto view = platform::UIImageView::create();
  URLRequest first = request("/first.png", {200, "image/png", pngBytes()});
  URLRequest second = request("/second.png", {200, "image/png", pngBytes(), true});

  ViewCall call;
  setImageWithURLRequest(
      view, first, nullptr,
      [&](const std::optional<URLRequest>&, const std::shared_ptr<platform::HTTPURLResponse>&,
          const std::shared_ptr<platform::UIImage>& image) {
        ++call.successes;
        call.image = image;
      },
      nullptr);
  auto firstOperation = af_imageRequestOperation(*view);
  ASSERT_TRUE(firstOperation);
  // The view moves on before the first answer arrives.
  auto stranger = NetImageRequestOperation::create(second);
  af_setImageRequestOperation(*view, stranger);
  ASSERT_TRUE(
      platform::runMainUntil([&] { return af_sharedImageCache()->cachedImageForRequest(first) != nullptr; }, 10));
  platform::runMainUntilIdle();
  EXPECT_EQ(call.successes, 0);
  EXPECT_EQ(view->image(), nullptr);
  EXPECT_EQ(af_imageRequestOperation(*view), stranger);

  // A new load cancels the running one, whose end then says nothing.
  setImageWithURLRequest(view, second, nullptr, nullptr, nullptr);
  auto secondOperation = af_imageRequestOperation(*view);
  setImageWithURLRequest(
      view, second, nullptr, nullptr,
      [&](const URLRequest&, const std::shared_ptr<platform::HTTPURLResponse>&, const Error&) { ++call.failures; });
  EXPECT_TRUE(secondOperation->isCancelled());
  server_.release();
  ASSERT_TRUE(platform::runMainUntil([&] { return view->image() != nullptr; }, 10));
  platform::runMainUntilIdle();
  EXPECT_EQ(call.failures, 0);
  EXPECT_FALSE(af_imageRequestOperation(*view));
}

TEST_F(ImageViews, FailuresKeepThePlaceholderAndCacheNothing) {
  auto view = platform::UIImageView::create();
  auto placeholder = platform::UIImage::imageWithData(pngData());
  URLRequest missing = request("/missing.png", {404, "text/plain", "no"});
  ViewCall call;
  setImageWithURLRequest(
      view, missing, placeholder, nullptr,
      [&](const URLRequest& request, const std::shared_ptr<platform::HTTPURLResponse>& response, const Error& error) {
        ++call.failures;
        call.request = request;
        call.response = response;
        call.error = error;
      });
  ASSERT_TRUE(platform::runMainUntil([&] { return call.failures == 1; }, 10));
  EXPECT_EQ(view->image(), placeholder);
  EXPECT_EQ(call.request, missing);
  EXPECT_EQ(call.response->statusCode(), 404);
  EXPECT_EQ(call.error->code, NetHTTPErrorBadServerResponse);
  EXPECT_FALSE(af_imageRequestOperation(*view));
  EXPECT_FALSE(af_sharedImageCache()->cachedImageForRequest(missing));

  // A body that does not decode is a success without an image: the view is cleared.
  URLRequest garbage = request("/garbage.png", {200, "image/png", "garbage"});
  setImageWithURLRequest(view, garbage, placeholder, nullptr, nullptr);
  ASSERT_TRUE(platform::runMainUntil([&] { return view->image() == nullptr; }, 10));
  EXPECT_FALSE(af_sharedImageCache()->cachedImageForRequest(garbage));
}

}  // namespace
