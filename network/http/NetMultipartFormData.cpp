/*
 * Builds a multipart/form-data request body that is streamed from its parts rather than assembled
 * in memory. NetStreamingMultipartFormData collects parts into a NetMultipartBodyStream;
 * finalizing marks the first and last parts, picks a boundary no part contains, then sets
 * Content-Type, Content-Length and the body stream on the request. Reading the stream walks the
 * parts in order, and each part walks four phases, opening boundary, headers, body and closing
 * boundary, tracking its offset within the current phase's bytes. Phase changes run on the main
 * thread, where a part's body stream is scheduled and opened.
 */
#include "network/http/NetMultipartFormData.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "network/http/NetHTTPClient.h"
#include "network/http/NetHTTPConstants.h"
#include "network/http/NetQueryString.h"
#include "platform/crypto/Random.h"
#include "platform/dispatch/DispatchQueue.h"
#include "platform/dispatch/RunLoop.h"
#include "platform/dispatch/Thread.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::StringEncoding;
using platform::Url;
using platform::URLRequest;
using platform::Value;

namespace {

const char kCRLF[] = "\r\n";

Data encoded(const std::string& text, StringEncoding encoding) {
  // A text the encoding cannot represent gives empty data, not an error.
  return platform::dataUsingEncoding(text, encoding).value_or(Data{});
}

// Names and file names go between double quotes in a header of the body: a quote or a line
// break in them would end the value or the header, so they are escaped the way browsers do.
std::string quotedHeaderParameter(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  // A name a"b is written as "a%22b".
  return "\"" + out + "\"";
}

// Sleeps the calling thread on the one clock (a manual clock in tests ends it when advanced).
void sleepOnClock(double seconds) {
  // The group is left only after the wait, so the wait lasts the full time unless a manual clock
  // ends it.
  platform::DispatchGroup group;
  group.enter();
  group.wait(seconds);
  group.leave();
}

// Bytes of a file looked at at once when it is searched for the boundary's delimiter.
constexpr std::size_t kScanPieceBytes = 64 * 1024;

bool containsBytes(const Data& data, const Data& bytes) {
  return std::search(data.begin(), data.end(), bytes.begin(), bytes.end()) != data.end();
}

// "Boundary+0x" and 16 random hexadecimal digits.
std::string randomBoundary() {
  char text[32];
  // Two 8-digit hexadecimal fields give 27 characters, which fit in the 32-byte buffer with the
  // terminator.
  std::snprintf(text, sizeof text, "Boundary+0x%08X%08X", platform::random32(), platform::random32());
  return text;
}

Error fileURLError(const std::string& reason) {
  Dictionary userInfo;
  userInfo.set(platform::kLocalizedFailureReasonErrorKey,
               platform::Bundle::mainBundle().localizedStringForKey(reason, "", "NetHTTP"));
  // The reason is looked up in the main bundle's "NetHTTP" strings table and stored as the failure
  // reason.
  return Error(NetHTTPErrorDomain, NetHTTPErrorBadFileURL, userInfo);
}

}  // namespace

// ---- NetHTTPBodyPart ----------------------------------------------------------------------------

NetHTTPBodyPart::NetHTTPBodyPart() { phase_ = EncapsulationBoundaryPhase; }

NetHTTPBodyPart::~NetHTTPBodyPart() {
  if (inputStream_) inputStream_->close();
}

std::shared_ptr<platform::InputStream> NetHTTPBodyPart::inputStream() {
  if (!inputStreamMade_) {
    inputStreamMade_ = true;
    // The stream is made once, on first request; a URL body that is not a file URL gets no stream.
    if (const auto* data = std::get_if<Data>(&body_)) {
      inputStream_ = platform::InputStream::inputStreamWithData(*data);
    } else if (const auto* url = std::get_if<Url>(&body_); url && url->isFileURL()) {
      inputStream_ = platform::InputStream::inputStreamWithFileAtPath(url->path());
    }
  }
  return inputStream_;
}

std::string NetHTTPBodyPart::stringForHeaders() const {
  std::string text;
  for (const auto& [name, value] : headers_) {
    // A header value that is not a string is written as its description; the empty line after the
    // loop ends the headers.
    text += name + ": " + (value.isString() ? *value.asString() : value.description()) + kCRLF;
  }
  text += kCRLF;
  return text;
}

Data NetHTTPBodyPart::encapsulationBoundaryData() const {
  // The first part starts with "--boundary" and a line break; later parts begin with a line break
  // that ends the previous part's body.
  std::string text = hasInitialBoundary_ ? "--" + boundary_ + kCRLF : std::string(kCRLF) + "--" + boundary_ + kCRLF;
  return encoded(text, stringEncoding_);
}

Data NetHTTPBodyPart::headersData() const { return encoded(stringForHeaders(), stringEncoding_); }

Data NetHTTPBodyPart::finalBoundaryData() const {
  // Only a part marked last carries "--boundary--", after a line break.
  if (!hasFinalBoundary_) return Data{};
  return encoded(std::string(kCRLF) + "--" + boundary_ + "--" + kCRLF, stringEncoding_);
}

std::uint64_t NetHTTPBodyPart::contentLength() const {
  // Summed from the same byte strings the reads produce, with the body counted by the recorded
  // length, so Content-Length follows what is sent.
  return encapsulationBoundaryData().size() + headersData().size() + bodyContentLength_ + finalBoundaryData().size();
}

bool NetHTTPBodyPart::contains(const Data& bytes) const {
  // An empty pattern counts as absent.
  if (bytes.empty()) return false;
  if (containsBytes(headersData(), bytes)) return true;
  if (const auto* data = std::get_if<Data>(&body_)) return containsBytes(*data, bytes);
  const auto* url = std::get_if<Url>(&body_);
  if (!url || !url->isFileURL()) return false;
  // A file that cannot be opened reads nothing and counts as not holding the bytes.
  std::ifstream file(url->path(), std::ios::binary);
  // A piece, with the last bytes of the one before it: a match across two pieces is found.
  std::vector<std::uint8_t> window;
  std::vector<std::uint8_t> piece(kScanPieceBytes);
  while (file) {
    file.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<std::size_t>(file.gcount());
    if (got == 0) break;
    window.insert(window.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got));
    if (std::search(window.begin(), window.end(), bytes.begin(), bytes.end()) != window.end()) return true;
    // The window keeps the last bytes.size()-1 bytes: for a 20-byte delimiter, 19 bytes carry over
    // into the next 64 KiB piece, enough to catch a match split across pieces but never a whole
    // match already checked.
    const std::size_t keep = std::min(window.size(), bytes.size() - 1);
    window.erase(window.begin(), window.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return false;
}

bool NetHTTPBodyPart::hasBytesAvailable() {
  // The final phase answers yes so its boundary still gets read after the body stream has ended.
  if (phase_ == FinalBoundaryPhase) return true;
  auto stream = inputStream();
  platform::StreamStatus status =
      stream ? stream->streamStatus() : (bodyDone_ ? platform::StreamStatus::Closed : platform::StreamStatus::NotOpen);
  return status < platform::StreamStatus::AtEnd;
}

long long NetHTTPBodyPart::read(std::uint8_t* buffer, std::size_t maxLength) {
  std::size_t total = 0;
  // The phase checks fall through, so one call can finish a phase and go on into the next while
  // buffer space remains.
  if (phase_ == EncapsulationBoundaryPhase) {
    total += readData(encapsulationBoundaryData(), buffer, maxLength);
  }
  if (phase_ == HeaderPhase) {
    total += readData(headersData(), buffer + total, maxLength - total);
  }
  if (phase_ == BodyPhase) {
    auto stream = inputStream();
    if (stream && stream->hasBytesAvailable() && total < maxLength) {
      long long n = stream->read(buffer + total, maxLength - total);
      if (n > 0) total += static_cast<std::size_t>(n);
    }
    // The body phase ends once the stream is missing or drained; each call makes at most one
    // stream read.
    if (!stream || !stream->hasBytesAvailable()) transitionToNextPhase();
  }
  if (phase_ == FinalBoundaryPhase) {
    total += readData(finalBoundaryData(), buffer + total, maxLength - total);
  }
  return static_cast<long long>(total);
}

std::size_t NetHTTPBodyPart::readData(const Data& data, std::uint8_t* buffer, std::size_t maxLength) {
  // phaseReadOffset_ counts the current phase's bytes already sent; with a 40-byte boundary and
  // 16-byte reads it goes 16, 32, 40, and the third call moves to the next phase.
  std::size_t offset = static_cast<std::size_t>(std::min<std::uint64_t>(phaseReadOffset_, data.size()));
  std::size_t n = std::min(data.size() - offset, maxLength);
  if (n) std::memcpy(buffer, data.data() + offset, n);
  phaseReadOffset_ += n;
  // Empty data, such as the absent closing boundary of a part that is not last, moves on at once.
  if (phaseReadOffset_ >= data.size()) transitionToNextPhase();
  return n;
}

bool NetHTTPBodyPart::transitionToNextPhase() {
  if (platform::Thread::isMainThread()) {
    transition();
    return true;
  }
  // The part's stream lives on the main run loop; the reader waits for the move. Without a
  // main thread to do it (it is gone), the reader does it itself.
  if (!platform::performOnMainThread([this] { transition(); }, true)) transition();
  return true;
}

void NetHTTPBodyPart::transition() {
  switch (phase_) {
    case EncapsulationBoundaryPhase: phase_ = HeaderPhase; break;
    case HeaderPhase:
      if (auto stream = inputStream()) {
        // The body stream is scheduled on the run loop of the thread running the transition,
        // normally the main one, and opened as the body phase begins.
        stream->scheduleInRunLoop(platform::RunLoop::current(), platform::kRunLoopCommonModes);
        stream->open();
      }
      phase_ = BodyPhase;
      break;
    case BodyPhase:
      if (auto stream = inputStream()) stream->close();
      bodyDone_ = true;
      phase_ = FinalBoundaryPhase;
      break;
    // After the final phase the part starts over at its opening boundary.
    default: phase_ = EncapsulationBoundaryPhase; break;
  }
  phaseReadOffset_ = 0;
}

std::shared_ptr<NetHTTPBodyPart> NetHTTPBodyPart::copy() const {
  // The copy carries content only: it starts in the first phase, with no stream made yet and
  // neither boundary flag set.
  auto part = std::make_shared<NetHTTPBodyPart>();
  part->stringEncoding_ = stringEncoding_;
  part->headers_ = headers_;
  part->bodyContentLength_ = bodyContentLength_;
  part->body_ = body_;
  part->boundary_ = boundary_;
  return part;
}

// ---- NetMultipartBodyStream ---------------------------------------------------------------------

NetMultipartBodyStream::NetMultipartBodyStream(StringEncoding encoding) : stringEncoding_(encoding) {}

void NetMultipartBodyStream::appendHTTPBodyPart(std::shared_ptr<NetHTTPBodyPart> part) {
  // A part takes the stream's current boundary; setBoundary later updates every part.
  part->setBoundary(boundary_);
  HTTPBodyParts_.push_back(std::move(part));
}

void NetMultipartBodyStream::setBoundary(const std::string& boundary) {
  boundary_ = boundary;
  for (const auto& part : HTTPBodyParts_) part->setBoundary(boundary);
}

bool NetMultipartBodyStream::partsContainDelimiter(const std::string& boundary) const {
  // The delimiter searched for is "--" plus the boundary, the form that appears in the body.
  const Data delimiter = encoded("--" + boundary, stringEncoding_);
  return std::any_of(HTTPBodyParts_.begin(), HTTPBodyParts_.end(),
                     [&](const auto& part) { return part->contains(delimiter); });
}

void NetMultipartBodyStream::setInitialAndFinalBoundaries() {
  if (HTTPBodyParts_.empty()) return;
  for (const auto& part : HTTPBodyParts_) {
    part->setHasInitialBoundary(false);
    part->setHasFinalBoundary(false);
  }
  // A single part gets both the opening and the closing boundary.
  HTTPBodyParts_.front()->setHasInitialBoundary(true);
  HTTPBodyParts_.back()->setHasFinalBoundary(true);
}

std::uint64_t NetMultipartBodyStream::contentLength() const {
  std::uint64_t length = 0;
  for (const auto& part : HTTPBodyParts_) length += part->contentLength();
  return length;
}

void NetMultipartBodyStream::open() {
  // Opening an open stream does nothing; otherwise reading restarts from the first part with the
  // boundary flags set again.
  if (streamStatus() == platform::StreamStatus::Open) return;
  setStatus(platform::StreamStatus::Open);
  setInitialAndFinalBoundaries();
  nextPartIndex_ = 0;
  currentHTTPBodyPart_.reset();
}

void NetMultipartBodyStream::close() { setStatus(platform::StreamStatus::Closed); }

long long NetMultipartBodyStream::read(std::uint8_t* buffer, std::size_t maxLength) {
  if (streamStatus() != platform::StreamStatus::Open) return 0;
  std::size_t total = 0;
  // numberOfBytesInPacket_ caps how many bytes the loop aims for per call; each part read may
  // still take up to maxLength minus what is already read.
  std::uint64_t limit = std::min<std::uint64_t>(numberOfBytesInPacket_, maxLength);
  while (total < limit) {
    if (currentHTTPBodyPart_ && currentHTTPBodyPart_->hasBytesAvailable()) {
      long long n = currentHTTPBodyPart_->read(buffer + total, maxLength - total);
      if (n > 0) total += static_cast<std::size_t>(n);
      // The throttle delay follows every part read, so a packet spread over several parts sleeps
      // more than once.
      if (delay_ > 0) sleepOnClock(delay_);
    } else {
      // When the parts run out the call returns what it has; a later call returns 0 while the
      // stream stays open.
      if (nextPartIndex_ >= HTTPBodyParts_.size()) break;
      currentHTTPBodyPart_ = HTTPBodyParts_[nextPartIndex_++];
    }
  }
  return static_cast<long long>(total);
}

// Stays true while open, even after every part is read; read then returns 0.
bool NetMultipartBodyStream::hasBytesAvailable() const { return streamStatus() == platform::StreamStatus::Open; }

Value NetMultipartBodyStream::propertyForKey(const std::string&) const { return Value(); }

bool NetMultipartBodyStream::setProperty(const Value&, const std::string&) { return false; }

std::shared_ptr<platform::InputStream> NetMultipartBodyStream::copy() const {
  auto stream = std::make_shared<NetMultipartBodyStream>(stringEncoding_);
  stream->setBoundary(boundary_);
  for (const auto& part : HTTPBodyParts_) stream->appendHTTPBodyPart(part->copy());
  // The copy gets fresh parts, so its reading starts from the beginning however far this stream
  // has read.
  stream->setInitialAndFinalBoundaries();
  return stream;
}

// ---- NetStreamingMultipartFormData --------------------------------------------------------------

NetStreamingMultipartFormData::NetStreamingMultipartFormData(URLRequest request, StringEncoding encoding)
    : request_(std::move(request)),
      stringEncoding_(encoding),
      bodyStream_(std::make_shared<NetMultipartBodyStream>(encoding)) {}

bool NetStreamingMultipartFormData::appendPartWithFileURL(const Url& fileURL, const std::string& name, Error* error) {
  if (!fileURL.isFileURL()) {
    // The error pointer may be null; the failure is then reported only by the return value.
    if (error) *error = fileURLError("Expected URL to be a file URL");
    return false;
  }
  auto& files = platform::FileManager::defaultManager();
  auto attributes = files.attributesOfItemAtPath(fileURL.path());
  if (!attributes) {
    if (error) *error = fileURLError("File URL not reachable.");
    return false;
  }
  Dictionary headers;
  headers.set("Content-Disposition", "form-data; name=" + quotedHeaderParameter(name) +
                                         "; filename=" + quotedHeaderParameter(fileURL.lastPathComponent()));
  headers.set("Content-Type", "application/octet-stream");
  auto part = std::make_shared<NetHTTPBodyPart>();
  part->setStringEncoding(stringEncoding_);
  part->setHeaders(std::move(headers));
  part->setBody(fileURL);
  // The length is the file's size at the moment of appending, and Content-Length is later computed
  // from it.
  part->setBodyContentLength(attributes->size);
  bodyStream_->appendHTTPBodyPart(std::move(part));
  return true;
}

void NetStreamingMultipartFormData::appendPartWithFileData(const Data& data, const std::string& name,
                                                           const std::string& fileName, const std::string& mimeType) {
  Dictionary headers;
  headers.set("Content-Disposition",
              "form-data; name=" + quotedHeaderParameter(name) + "; filename=" + quotedHeaderParameter(fileName));
  headers.set("Content-Type", mimeType);
  appendPartWithHeaders(headers, data);
}

void NetStreamingMultipartFormData::appendPartWithFormData(const Data& data, const std::string& name) {
  Dictionary headers;
  headers.set("Content-Disposition", "form-data; name=" + quotedHeaderParameter(name));
  appendPartWithHeaders(headers, data);
}

void NetStreamingMultipartFormData::appendPartWithHeaders(const Dictionary& headers, const Data& body) {
  auto part = std::make_shared<NetHTTPBodyPart>();
  part->setStringEncoding(stringEncoding_);
  part->setHeaders(headers);
  part->setBody(body);
  part->setBodyContentLength(body.size());
  bodyStream_->appendHTTPBodyPart(std::move(part));
}

void NetStreamingMultipartFormData::throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) {
  bodyStream_->setNumberOfBytesInPacket(numberOfBytes);
  bodyStream_->setDelay(delay);
}

URLRequest NetStreamingMultipartFormData::requestByFinalizingMultipartFormData() {
  // With no parts the request comes back unchanged, with no multipart headers or body.
  if (bodyStream_->isEmpty()) return request_;
  bodyStream_->setInitialAndFinalBoundaries();
  // A part holding the delimiter would end early at it on the receiving side.
  std::string boundary = kNetMultipartFormBoundary;
  // A random boundary is all but never held as well; a source that keeps repeating one (a test's)
  // ends the search.
  for (int tries = 0; tries < 8 && bodyStream_->partsContainDelimiter(boundary); ++tries) boundary = randomBoundary();
  // The boundary is set before the length is computed, because every boundary line's length
  // depends on it.
  bodyStream_->setBoundary(boundary);
  request_.setValueForHTTPHeaderField("multipart/form-data; boundary=" + boundary, "Content-Type");
  char length[32];
  std::snprintf(length, sizeof length, "%llu", static_cast<unsigned long long>(bodyStream_->contentLength()));
  request_.setValueForHTTPHeaderField(std::string(length), "Content-Length");
  request_.setHTTPBodyStream(bodyStream_);
  return request_;
}

// ---- the client's multipart request -------------------------------------------------------------

URLRequest multipartFormRequestWithMethod(const NetHTTPClient& client, const std::string& method,
                                          const std::string& path, const std::optional<Dictionary>& parameters,
                                          const std::function<void(NetMultipartFormData& formData)>& block) {
  URLRequest request = client.requestWithMethod(method, path, std::nullopt);
  NetStreamingMultipartFormData formData(std::move(request), client.stringEncoding());
  if (parameters) {
    // The parameters are flattened into field and value pairs by the query-string helper; each
    // pair becomes one part named by its field's description.
    for (const auto& pair : NetQueryStringPairsForValue(Value(), Value(*parameters))) {
      std::optional<Data> data;
      if (const Data* bytes = pair.value().asData()) {
        data = *bytes;
      } else if (pair.value().isNull()) {
        data = Data{};
      } else {
        // Any other value is sent as its description in the client's encoding; a value that cannot
        // be encoded is left out.
        data = platform::dataUsingEncoding(pair.value().description(), client.stringEncoding());
      }
      if (data) formData.appendPartWithFormData(*data, pair.field().description());
    }
  }
  // The block runs after the parameter parts are appended, so its parts follow them in the body.
  if (block) block(formData);
  return formData.requestByFinalizingMultipartFormData();
}
