#pragma once

// "multipart/form-data" request bodies that are never held whole in memory: every part (a form
// field, a block of data, a file) is kept as a description, and the request gets an input
// stream that produces the bytes part by part, phase by phase, as the URL loading system reads
// it. Files are read only while they stream. The stream can be throttled to a packet size with
// a pause after each part read.
//
// Phase transitions of the parts run on the main thread (a reading thread waits for them), so
// the main run loop must keep running while a multipart body is sent.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Strings.h"
#include "platform/foundation/Url.h"
#include "platform/foundation/Value.h"
#include "platform/net/Stream.h"
#include "platform/net/URLRequest.h"

class NetHTTPClient;

// The boundary of every multipart body, unless a part's bytes hold its delimiter ("--" and the
// boundary): that body gets a fresh random boundary of its own.
inline const std::string kNetMultipartFormBoundary = "Boundary+0xAbCdEfGbOuNdArY";
// "NetHTTPErrorDomain" code of a file part whose URL is not a reachable file URL.
inline constexpr long long NetHTTPErrorBadFileURL = -1000;

// What a multipart request's construction block gets to add parts with.
class NetMultipartFormData {
 public:
  virtual ~NetMultipartFormData() = default;
  // A part over the file: its last path component as file name, "application/octet-stream"
  // as type, its size taken now. false (nothing appended, *error set when given) for a URL
  // that is not a file URL or a file that is not reachable: "NetHTTPErrorDomain" -1000.
  virtual bool appendPartWithFileURL(const platform::Url& fileURL, const std::string& name, platform::Error* error) = 0;
  virtual void appendPartWithFileData(const platform::Data& data, const std::string& name, const std::string& fileName,
                                      const std::string& mimeType) = 0;
  virtual void appendPartWithFormData(const platform::Data& data, const std::string& name) = 0;
  // Headers are written in the dictionary's order.
  virtual void appendPartWithHeaders(const platform::Dictionary& headers, const platform::Data& body) = 0;
  // Each read of the body stops starting new part reads once `numberOfBytes` were produced,
  // and pauses `delay` seconds (on the one clock) after each part read.
  virtual void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) = 0;
};

// One part of a multipart body, read in four phases: encapsulation boundary, headers, body,
// final boundary (only the last part has one).
class NetHTTPBodyPart {
 public:
  enum Phase : std::int32_t {
    EncapsulationBoundaryPhase = 1,
    HeaderPhase = 2,
    BodyPhase = 3,
    FinalBoundaryPhase = 4,
  };
  // The content: data, a file URL, or nothing (boundaries and headers only).
  using Body = std::variant<std::monostate, platform::Data, platform::Url>;

  NetHTTPBodyPart();
  ~NetHTTPBodyPart();
  NetHTTPBodyPart(const NetHTTPBodyPart&) = delete;
  NetHTTPBodyPart& operator=(const NetHTTPBodyPart&) = delete;

  platform::StringEncoding stringEncoding() const { return stringEncoding_; }
  void setStringEncoding(platform::StringEncoding encoding) { stringEncoding_ = encoding; }
  const platform::Dictionary& headers() const { return headers_; }
  void setHeaders(platform::Dictionary headers) { headers_ = std::move(headers); }
  const Body& body() const { return body_; }
  void setBody(Body body) { body_ = std::move(body); }
  std::uint64_t bodyContentLength() const { return bodyContentLength_; }
  void setBodyContentLength(std::uint64_t length) { bodyContentLength_ = length; }
  bool hasInitialBoundary() const { return hasInitialBoundary_; }
  void setHasInitialBoundary(bool value) { hasInitialBoundary_ = value; }
  bool hasFinalBoundary() const { return hasFinalBoundary_; }
  void setHasFinalBoundary(bool value) { hasFinalBoundary_ = value; }
  // The body's boundary (kNetMultipartFormBoundary unless the body chose another).
  const std::string& boundary() const { return boundary_; }
  void setBoundary(std::string boundary) { boundary_ = std::move(boundary); }
  std::int32_t phase() const { return phase_; }

  // Made on first use: over the data, or over the file at a file URL; nullptr otherwise.
  std::shared_ptr<platform::InputStream> inputStream();
  // The header lines and the empty line after them.
  std::string stringForHeaders() const;
  // Boundaries + headers + bodyContentLength, without reading any content.
  std::uint64_t contentLength() const;
  // Whether the header text or the content holds `bytes`; a file is read a piece at a time.
  bool contains(const platform::Data& bytes) const;
  bool hasBytesAvailable();
  long long read(std::uint8_t* buffer, std::size_t maxLength);

  // Same encoding, headers, length and body; phase 1, no input stream yet.
  std::shared_ptr<NetHTTPBodyPart> copy() const;

 private:
  platform::Data encapsulationBoundaryData() const;
  platform::Data headersData() const;
  platform::Data finalBoundaryData() const;
  std::size_t readData(const platform::Data& data, std::uint8_t* buffer, std::size_t maxLength);
  // Moves to the next phase on the main thread (waiting for it from any other thread).
  bool transitionToNextPhase();
  void transition();

  platform::StringEncoding stringEncoding_ = platform::StringEncoding::UTF8;
  platform::Dictionary headers_;
  Body body_;
  std::uint64_t bodyContentLength_ = 0;
  bool hasInitialBoundary_ = false;
  bool hasFinalBoundary_ = false;
  std::string boundary_ = kNetMultipartFormBoundary;
  std::shared_ptr<platform::InputStream> inputStream_;
  bool inputStreamMade_ = false;
  // A part without an input stream counts as having one that closes when its body phase ends.
  bool bodyDone_ = false;
  std::int32_t phase_ = 0;
  std::uint64_t phaseReadOffset_ = 0;
};

// The request body: reads the parts one after another.
class NetMultipartBodyStream : public platform::InputStream {
 public:
  explicit NetMultipartBodyStream(platform::StringEncoding encoding);

  platform::StringEncoding stringEncoding() const { return stringEncoding_; }
  const std::vector<std::shared_ptr<NetHTTPBodyPart>>& HTTPBodyParts() const { return HTTPBodyParts_; }
  std::uint64_t numberOfBytesInPacket() const { return numberOfBytesInPacket_; }
  void setNumberOfBytesInPacket(std::uint64_t bytes) { numberOfBytesInPacket_ = bytes; }
  double delay() const { return delay_; }
  void setDelay(double seconds) { delay_ = seconds; }

  // The part takes the body's boundary.
  void appendHTTPBodyPart(std::shared_ptr<NetHTTPBodyPart> part);
  const std::string& boundary() const { return boundary_; }
  // For the body and every part.
  void setBoundary(const std::string& boundary);
  // Whether any part's header text or content holds the delimiter of `boundary`.
  bool partsContainDelimiter(const std::string& boundary) const;
  // Only the first part opens with the bare boundary, only the last one closes the body.
  void setInitialAndFinalBoundaries();
  // The sum of the parts' lengths.
  std::uint64_t contentLength() const;
  bool isEmpty() const { return HTTPBodyParts_.empty(); }

  void open() override;
  void close() override;
  // 0 once closed and at the end of the body.
  long long read(std::uint8_t* buffer, std::size_t maxLength) override;
  // While open.
  bool hasBytesAvailable() const override;
  platform::Value propertyForKey(const std::string& key) const override;
  bool setProperty(const platform::Value& value, const std::string& key) override;
  // A fresh, unopened and unthrottled stream over copies of the parts: the body from its
  // first byte again.
  std::shared_ptr<platform::InputStream> copy() const override;

 private:
  platform::StringEncoding stringEncoding_;
  std::string boundary_ = kNetMultipartFormBoundary;
  std::vector<std::shared_ptr<NetHTTPBodyPart>> HTTPBodyParts_;
  std::size_t nextPartIndex_ = 0;
  std::shared_ptr<NetHTTPBodyPart> currentHTTPBodyPart_;
  std::uint64_t numberOfBytesInPacket_ = 0x7fffffffffffffffULL;
  double delay_ = 0;
};

// The builder a multipart request's construction block receives.
class NetStreamingMultipartFormData : public NetMultipartFormData {
 public:
  NetStreamingMultipartFormData(platform::URLRequest request, platform::StringEncoding encoding);

  const platform::URLRequest& request() const { return request_; }
  void setRequest(platform::URLRequest request) { request_ = std::move(request); }
  const std::shared_ptr<NetMultipartBodyStream>& bodyStream() const { return bodyStream_; }
  platform::StringEncoding stringEncoding() const { return stringEncoding_; }

  bool appendPartWithFileURL(const platform::Url& fileURL, const std::string& name, platform::Error* error) override;
  void appendPartWithFileData(const platform::Data& data, const std::string& name, const std::string& fileName,
                              const std::string& mimeType) override;
  void appendPartWithFormData(const platform::Data& data, const std::string& name) override;
  void appendPartWithHeaders(const platform::Dictionary& headers, const platform::Data& body) override;
  void throttleBandwidthWithPacketSize(std::uint64_t numberOfBytes, double delay) override;

  // The request unchanged when no part was added; otherwise with the multipart
  // "Content-Type", the "Content-Length" of the whole body and the body stream. A body whose
  // parts hold the delimiter of the fixed boundary gets a random one (from the platform's random
  // source) that none of them holds.
  platform::URLRequest requestByFinalizingMultipartFormData();

 private:
  platform::URLRequest request_;
  platform::StringEncoding stringEncoding_;
  std::shared_ptr<NetMultipartBodyStream> bodyStream_;
};

// The client's multipart request: the client's request for the method and path without
// parameters, one form part per parameter pair (flattened as for query strings), then the
// block's parts.
platform::URLRequest multipartFormRequestWithMethod(const NetHTTPClient& client, const std::string& method,
                                                    const std::string& path,
                                                    const std::optional<platform::Dictionary>& parameters,
                                                    const std::function<void(NetMultipartFormData& formData)>& block);
