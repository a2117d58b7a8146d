/*
 * Runs libxml2's push parser in SAX2 mode over the parser's byte buffer and forwards document
 * start and end, elements, character data and errors to a weakly held delegate. A Context built on
 * parse()'s stack is every callback's user data, and running_ points at it during the parse so
 * that abortParsing can reach it. Once fail has run, stopped is set and each callback returns at
 * once, so the delegate gets at most one error and no events after it. Entity lookup is limited to
 * the predefined entities, and external input is never loaded.
 */
#include "platform/foundation/XMLParser.h"

#include <libxml/entities.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace platform {

void XMLParserDelegate::parserDidStartDocument(XMLParser&) {}
void XMLParserDelegate::parserDidEndDocument(XMLParser&) {}
void XMLParserDelegate::didStartElement(XMLParser&, const std::string&, const std::optional<std::string>&,
                                        const std::optional<std::string>&, const Dictionary&) {}
void XMLParserDelegate::didEndElement(XMLParser&, const std::string&, const std::optional<std::string>&,
                                      const std::optional<std::string>&) {}
void XMLParserDelegate::foundCharacters(XMLParser&, const std::string&) {}
void XMLParserDelegate::parseErrorOccurred(XMLParser&, const Error&) {}

namespace {

// One mutex shared by all parsers guards every read and write of delegate_; as a function-local
// static it is built on first use.
std::mutex& delegateMutex() {
  static std::mutex mutex;
  return mutex;
}

// A null libxml2 string becomes an empty string.
std::string str(const xmlChar* s) { return s ? std::string(reinterpret_cast<const char*>(s)) : std::string(); }

// Prefix "soap" and local name "Body" give "soap:Body"; with no prefix the result is just "Body".
std::string qualified(const xmlChar* prefix, const xmlChar* localname) {
  return prefix ? str(prefix) + ":" + str(localname) : str(localname);
}

}  // namespace

// State of one running parse; the libxml2 callbacks get it as their user data.
struct XMLParser::Context {
  XMLParser& parser;
  xmlParserCtxtPtr ctxt = nullptr;
  bool stopped = false;
  bool aborted = false;
  bool sawElement = false;

  explicit Context(XMLParser& p) : parser(p) {}

  std::shared_ptr<XMLParserDelegate> delegate() const { return parser.delegate(); }

  // Only the first call has any effect. parserError_ is set before the delegate is told, so the
  // delegate can read it, and xmlStopParser keeps libxml2 from reporting further events.
  void fail(Error error) {
    if (stopped) return;
    stopped = true;
    parser.parserError_ = error;
    if (ctxt) xmlStopParser(ctxt);
    if (auto d = delegate()) d->parseErrorOccurred(parser, error);
  }

  static Context& of(void* user) { return *static_cast<Context*>(user); }

  static void startDocument(void* user) {
    auto& c = of(user);
    if (c.stopped) return;
    if (auto d = c.delegate()) d->parserDidStartDocument(c.parser);
  }

  static void startElementNs(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI,
                             int nbNamespaces, const xmlChar** namespaces, int nbAttributes, int /*nbDefaulted*/,
                             const xmlChar** attributes) {
    auto& c = of(user);
    if (c.stopped) return;
    // This is set even when there is no delegate, because structuredError needs it to tell an
    // empty document apart.
    c.sawElement = true;
    auto d = c.delegate();
    if (!d) return;
    bool ns = c.parser.shouldProcessNamespaces_;
    Dictionary attrs;
    if (!ns) {
      // Declarations are plain attributes when namespaces are not processed.
      for (int i = 0; i < nbNamespaces; ++i) {
        // The declarations come as prefix/URI pairs. The default namespace has a null prefix and
        // becomes a plain "xmlns" attribute.
        const xmlChar* declPrefix = namespaces[2 * i];
        const xmlChar* declURI = namespaces[2 * i + 1];
        attrs.set(declPrefix ? "xmlns:" + str(declPrefix) : std::string("xmlns"), str(declURI));
      }
    }
    for (int i = 0; i < nbAttributes; ++i) {
      // Each attribute takes five pointers: local name, prefix, URI, value start and value end.
      // The value is not NUL-terminated, so its length is end minus start.
      const xmlChar** a = attributes + 5 * i;
      std::string value(reinterpret_cast<const char*>(a[3]), static_cast<size_t>(a[4] - a[3]));
      attrs.set(qualified(a[1], a[0]), value);
    }
    std::string name = qualified(prefix, localname);
    if (ns) {
      d->didStartElement(c.parser, str(localname), str(URI), name, attrs);
    } else {
      d->didStartElement(c.parser, name, std::nullopt, std::nullopt, attrs);
    }
  }

  static void endElementNs(void* user, const xmlChar* localname, const xmlChar* prefix, const xmlChar* URI) {
    auto& c = of(user);
    if (c.stopped) return;
    auto d = c.delegate();
    if (!d) return;
    std::string name = qualified(prefix, localname);
    if (c.parser.shouldProcessNamespaces_) {
      d->didEndElement(c.parser, str(localname), str(URI), name);
    } else {
      d->didEndElement(c.parser, name, std::nullopt, std::nullopt);
    }
  }

  // This also receives CDATA blocks, so the delegate sees their text as ordinary characters.
  static void characters(void* user, const xmlChar* ch, int len) {
    auto& c = of(user);
    if (c.stopped || len <= 0) return;
    if (auto d = c.delegate()) d->foundCharacters(c.parser, std::string(reinterpret_cast<const char*>(ch), len));
  }

  // Only the five predefined entities exist; anything a document declares stays undefined.
  static xmlEntityPtr getEntity(void*, const xmlChar* name) { return xmlGetPredefinedEntity(name); }

  // External entities and DTDs are never fetched.
  static xmlParserInputPtr resolveEntity(void*, const xmlChar*, const xmlChar*) { return nullptr; }

  // Warnings are dropped. Namespace errors are dropped too when namespaces are off. Anything else
  // ends the parse through fail, with the trimmed message, the line and int2 reported as the
  // column.
  static void structuredError(void* user, xmlErrorPtr error) {
    if (!error || !user) return;
    auto& c = of(user);
    if (error->level == XML_ERR_WARNING || error->level == XML_ERR_NONE) return;
    // Without namespace processing, prefixes are just part of the names.
    if (error->level == XML_ERR_ERROR && error->domain == XML_FROM_NAMESPACE && !c.parser.shouldProcessNamespaces_) {
      return;
    }
    Dictionary info;
    std::string message = error->message ? error->message : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    info.set("NSXMLParserErrorMessage", message);
    info.set("NSXMLParserErrorLineNumber", static_cast<long long>(error->line));
    info.set("NSXMLParserErrorColumn", static_cast<long long>(error->int2));
    long long code = error->code;
    // A document that ends before any element is an empty one.
    if (code == XML_ERR_DOCUMENT_END && !c.sawElement) code = kXMLParserEmptyDocumentError;
    c.fail(Error(kXMLParserErrorDomain, code, info));
  }
};

// call_once runs libxml2's global setup once per process, even when parsers are built on several
// threads.
XMLParser::XMLParser(Data data) : data_(std::move(data)) {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

XMLParser::~XMLParser() = default;

// This gives null once the delegate has been destroyed, so every callback checks the result first.
std::shared_ptr<XMLParserDelegate> XMLParser::delegate() const {
  std::lock_guard<std::mutex> lock(delegateMutex());
  return delegate_.lock();
}

void XMLParser::setDelegate(const std::shared_ptr<XMLParserDelegate>& delegate) {
  std::lock_guard<std::mutex> lock(delegateMutex());
  delegate_ = delegate;
}

// Outside a parse, or after it has stopped, this does nothing. Otherwise aborted is marked and the
// usual failure path reports the abort error.
void XMLParser::abortParsing() {
  if (!running_ || running_->stopped) return;
  running_->aborted = true;
  running_->fail(Error(kXMLParserErrorDomain, kXMLParserDelegateAbortedParseError));
}

bool XMLParser::parse() {
  // The callbacks can call parse() on this same parser; this refuses that while running_ is set,
  // and parserError_ stays untouched.
  if (running_) return false;  // no nested parse of the same parser
  parserError_.reset();

  xmlSAXHandler handler;
  // Zeroing leaves every callback not assigned below null. The SAX2 magic number makes libxml2
  // call the namespace-aware element callbacks.
  std::memset(&handler, 0, sizeof handler);
  handler.initialized = XML_SAX2_MAGIC;
  handler.startDocument = &Context::startDocument;
  handler.startElementNs = &Context::startElementNs;
  handler.endElementNs = &Context::endElementNs;
  handler.characters = &Context::characters;
  handler.cdataBlock = &Context::characters;
  handler.getEntity = &Context::getEntity;
  handler.resolveEntity = &Context::resolveEntity;
  handler.serror = &Context::structuredError;

  // running_ points at this stack object, so every return path below clears it first.
  Context context(*this);
  running_ = &context;

  const char* bytes = reinterpret_cast<const char*>(data_.data());
  size_t total = data_.size();
  // A few bytes up front let libxml2 detect the encoding.
  size_t head = std::min<size_t>(total, 4);
  context.ctxt = xmlCreatePushParserCtxt(&handler, &context, bytes, static_cast<int>(head), nullptr);
  if (!context.ctxt) {
    running_ = nullptr;
    parserError_ = Error(kXMLParserErrorDomain, kXMLParserInternalError);
    return false;
  }
  // Substituting entities is safe here: only the predefined ones can be found (getEntity), and
  // external ones are never resolved; it gives attribute values with "&" rather than "&#38;".
  xmlCtxtUseOptions(context.ctxt, XML_PARSE_NONET | XML_PARSE_NOENT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);

  // With 3 MiB + 10 bytes of data, the chunks after the 4-byte head are 1 MiB, 1 MiB, 1 MiB and 6
  // bytes, and only the last is flagged final. The loop ends early once a callback or abortParsing
  // stops the parse.
  constexpr size_t kChunk = 1 << 20;
  size_t offset = head;
  do {
    size_t n = std::min(kChunk, total - offset);
    bool last = offset + n == total;
    xmlParseChunk(context.ctxt, bytes + offset, static_cast<int>(n), last ? 1 : 0);
    offset += n;
  } while (offset < total && !context.stopped);

  if (!context.stopped && !context.ctxt->wellFormed) {
    // A failure libxml2 did not hand to the error callback.
    int code = context.ctxt->errNo != 0 ? context.ctxt->errNo : static_cast<int>(kXMLParserInternalError);
    context.fail(Error(kXMLParserErrorDomain, code));
  }
  // The result is read before cleanup, because the context is freed below.
  bool ok = !context.stopped;
  // libxml2 keeps declared entities in a stand-in document even in SAX mode.
  if (context.ctxt->myDoc) {
    xmlFreeDoc(context.ctxt->myDoc);
    context.ctxt->myDoc = nullptr;
  }
  xmlFreeParserCtxt(context.ctxt);
  context.ctxt = nullptr;
  running_ = nullptr;
  // The end-of-document callback comes only after a successful parse and after running_ is
  // cleared, so abortParsing called from it has no effect.
  if (ok) {
    if (auto d = delegate()) d->parserDidEndDocument(*this);
  }
  return ok;
}

}  // namespace platform
