#pragma once

// An event-driven XML parser over a block of data (the platform's XML parser class): made
// unstarted with its data, it reports the document to a delegate while parse() runs on the
// calling thread. Backed by libxml2's SAX2 interface. It never touches the network and never
// loads external entities or DTDs; only the predefined entities and character references are
// expanded, so entity definitions in a document cannot blow up its size.

#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

namespace platform {

// Errors of parse(): the codes are libxml2's error numbers (which the platform's parser error
// codes follow), plus 512 when the delegate stopped the parse with abortParsing().
inline constexpr char kXMLParserErrorDomain[] = "NSXMLParserErrorDomain";
inline constexpr long long kXMLParserInternalError = 1;
inline constexpr long long kXMLParserEmptyDocumentError = 4;
inline constexpr long long kXMLParserPrematureDocumentEndError = 5;
inline constexpr long long kXMLParserDelegateAbortedParseError = 512;

class XMLParser;

// Receives the events of a parse. Every method does nothing unless overridden.
class XMLParserDelegate {
 public:
  virtual ~XMLParserDelegate() = default;

  virtual void parserDidStartDocument(XMLParser& parser);
  // Only after a parse that ended without error.
  virtual void parserDidEndDocument(XMLParser& parser);
  // Without namespace processing: elementName is the name as written ("p:item"), namespaceURI
  // and qualifiedName are nullopt, and namespace declarations appear among the attributes
  // ("xmlns", "xmlns:p"). With it: elementName is the local name, namespaceURI the element's
  // namespace ("" when it has none), qualifiedName the name as written, and declarations are
  // not attributes. Attribute names are always as written, in document order.
  virtual void didStartElement(XMLParser& parser, const std::string& elementName,
                               const std::optional<std::string>& namespaceURI,
                               const std::optional<std::string>& qualifiedName, const Dictionary& attributes);
  virtual void didEndElement(XMLParser& parser, const std::string& elementName,
                             const std::optional<std::string>& namespaceURI,
                             const std::optional<std::string>& qualifiedName);
  // Text, possibly in several pieces per text node; CDATA sections arrive here too.
  virtual void foundCharacters(XMLParser& parser, const std::string& string);
  // The first error of a parse; the parse stops there.
  virtual void parseErrorOccurred(XMLParser& parser, const Error& parseError);
};

class XMLParser : public Object {
 public:
  static std::shared_ptr<XMLParser> create(Data data) { return std::make_shared<XMLParser>(std::move(data)); }
  explicit XMLParser(Data data);
  ~XMLParser() override;

  const Data& data() const { return data_; }

  // Held weakly: the parser never keeps its delegate alive.
  std::shared_ptr<XMLParserDelegate> delegate() const;
  void setDelegate(const std::shared_ptr<XMLParserDelegate>& delegate);

  bool shouldProcessNamespaces() const { return shouldProcessNamespaces_; }
  void setShouldProcessNamespaces(bool value) { shouldProcessNamespaces_ = value; }

  // Parses the whole data, calling the delegate on this thread. True when the document was
  // well-formed and the delegate did not abort; otherwise parserError() tells why.
  bool parse();
  // From inside a delegate call: stops the parse, which then fails with code 512.
  void abortParsing();
  // The error of the last parse, if it failed.
  const std::optional<Error>& parserError() const { return parserError_; }

  std::string className() const override { return "NSXMLParser"; }

 private:
  struct Context;
  friend struct Context;

  Data data_;
  std::weak_ptr<XMLParserDelegate> delegate_;
  bool shouldProcessNamespaces_ = false;
  std::optional<Error> parserError_;
  Context* running_ = nullptr;
};

}  // namespace platform
