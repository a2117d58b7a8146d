/*
 * Drives the event-based `XMLParser` over in-memory documents and records each delegate callback
 * as one text line. A test can then compare the whole event sequence at once. `parse()` builds a
 * parser, attaches a `Recorder`, optionally turns on namespace processing, and returns both
 * objects with the result. It returns them together because the parser keeps the delegate only
 * weakly. The tests cover event order, namespace reporting, one error per malformed document,
 * entity handling, aborting from a callback, and delegate lifetime.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/XMLParser.h"

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::XMLParser;

namespace {

// Copies the string's bytes unchanged, so UTF-8 text reaches the parser as written.
Data bytes(const std::string& s) { return Data(s.begin(), s.end()); }

// Writes every event as one line, so a test can compare the whole sequence.
class Recorder : public platform::XMLParserDelegate {
 public:
  // One string per callback, such as "start-doc", "<name attr=value>", "text:…" or "error".
  std::vector<std::string> events;
  // Holds the last reported error, so a test can compare it with `parserError()`.
  std::optional<Error> error;
  std::string abortAt;  // element name at whose start the parse is aborted

  void parserDidStartDocument(XMLParser&) override { events.push_back("start-doc"); }
  void parserDidEndDocument(XMLParser&) override { events.push_back("end-doc"); }
  // When namespaces are processed, `ns` is the URI and `qname` is the name as written. Both are
  // absent otherwise, so the line shows only what the parser supplied.
  void didStartElement(XMLParser& parser, const std::string& name, const std::optional<std::string>& ns,
                       const std::optional<std::string>& qname, const Dictionary& attributes) override {
    std::string line = "<" + name;
    if (ns) line += " ns=" + *ns;
    if (qname) line += " q=" + *qname;
    // Attributes appear in the order the dictionary iterates, so the expected lines follow
    // document order.
    for (const auto& [key, value] : attributes) line += " " + key + "=" + value.stringValue();
    events.push_back(line + ">");
    // Aborting inside the start callback ends the parse before this element's end or any later
    // event.
    if (name == abortAt) parser.abortParsing();
  }
  void didEndElement(XMLParser&, const std::string& name, const std::optional<std::string>& ns,
                     const std::optional<std::string>&) override {
    // The end tag repeats the namespace URI, so a test can check that start and end agree.
    events.push_back("</" + name + (ns ? " ns=" + *ns : "") + ">");
  }
  void foundCharacters(XMLParser&, const std::string& text) override {
    // Text may come in pieces; join neighbouring pieces.
    if (!events.empty() && events.back().rfind("text:", 0) == 0) {
      events.back() += text;
    } else {
      events.push_back("text:" + text);
    }
  }
  // Recorded both in order and as the error value, so tests can count errors and match the
  // parser's stored error.
  void parseErrorOccurred(XMLParser&, const Error& e) override {
    events.push_back("error");
    error = e;
  }
};

// Keeps the parser and recorder alive after `parse()` returns, because the parser does not own its
// delegate.
struct Run {
  bool ok;
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<XMLParser> parser;
};

Run parse(const std::string& xml, bool namespaces = false, const std::string& abortAt = "") {
  auto parser = XMLParser::create(bytes(xml));
  auto recorder = std::make_shared<Recorder>();
  recorder->abortAt = abortAt;
  // Passing a `shared_ptr` lets the parser hold it weakly. `recorder` must outlive the parse,
  // which the returned `Run` ensures.
  parser->setDelegate(recorder);
  parser->setShouldProcessNamespaces(namespaces);
  // Returns false on any error, including an abort. The details are then in `parserError()`.
  bool ok = parser->parse();
  return {ok, recorder, parser};
}

// Entity references in text and attributes come out decoded, and CDATA passes through as plain
// text. An empty element gives a start and an end. The XML declaration produces no event.
TEST(XMLParser, ReportsElementsAttributesAndTextInOrder) {
  auto run = parse(R"(<?xml version="1.0" encoding="UTF-8"?><list n="2" b="x&amp;y"><item>a &lt; b</item>)"
                   R"(<item><![CDATA[<raw>]]></item><empty/>中文</list>)");
  ASSERT_TRUE(run.ok);
  EXPECT_FALSE(run.parser->parserError());
  std::vector<std::string> expected = {"start-doc", "<list n=2 b=x&y>", "<item>",  "text:a < b", "</item>",
                                       "<item>",    "text:<raw>",       "</item>", "<empty>",    "</empty>",
                                       "text:中文", "</list>",          "end-doc"};
  EXPECT_EQ(run.recorder->events, expected);
}

// Without processing, prefixes stay in names and xmlns declarations come through as plain
// attributes. With processing, names lose the prefix, the URI is reported, and declarations
// disappear from the attributes. The prefixed attribute key p:k is kept as written.
TEST(XMLParser, NamespacesAsWrittenOrProcessed) {
  const std::string xml = R"(<r xmlns="urn:a" xmlns:p="urn:p"><p:i p:k="v"/></r>)";

  auto plain = parse(xml, false);
  ASSERT_TRUE(plain.ok);
  std::vector<std::string> expectedPlain = {
      "start-doc", "<r xmlns=urn:a xmlns:p=urn:p>", "<p:i p:k=v>", "</p:i>", "</r>", "end-doc"};
  EXPECT_EQ(plain.recorder->events, expectedPlain);

  auto processed = parse(xml, true);
  ASSERT_TRUE(processed.ok);
  std::vector<std::string> expectedNs = {"start-doc",     "<r ns=urn:a q=r>", "<i ns=urn:p q=p:i p:k=v>",
                                         "</i ns=urn:p>", "</r ns=urn:a>",    "end-doc"};
  EXPECT_EQ(processed.recorder->events, expectedNs);
}

// Every malformed document must report exactly one error whose domain is the parser's, with no
// "end-doc". Only the empty document has a fixed error code.
TEST(XMLParser, MalformedDocumentsFailWithOneError) {
  struct Case {
    const char* name;
    std::string xml;
    long long code;  // 0: any code
  };
  const Case cases[] = {
      {"empty", "", platform::kXMLParserEmptyDocumentError},
      {"unclosed", "<a><b></b>", 0},
      {"mismatched", "<a></b>", 0},
      {"two roots", "<a/><b/>", 0},
      {"undeclared prefix with namespaces", "<p:a/>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Namespace processing is turned on only for the case whose name says so, because the prefix
    // is an error only then.
    bool namespaces = std::string(c.name).find("namespaces") != std::string::npos;
    auto run = parse(c.xml, namespaces);
    EXPECT_FALSE(run.ok);
    ASSERT_TRUE(run.parser->parserError());
    EXPECT_EQ(run.parser->parserError()->domain, platform::kXMLParserErrorDomain);
    if (c.code) {
      EXPECT_EQ(run.parser->parserError()->code, c.code);
    }
    EXPECT_EQ(std::count(run.recorder->events.begin(), run.recorder->events.end(), "error"), 1);
    EXPECT_EQ(std::count(run.recorder->events.begin(), run.recorder->events.end(), "end-doc"), 0);
    ASSERT_TRUE(run.recorder->error);
    // The delegate and `parserError()` must see the same error.
    EXPECT_EQ(*run.recorder->error, *run.parser->parserError());
  }
  // The same undeclared prefix is only part of the name when namespaces are not processed.
  EXPECT_TRUE(parse("<p:a/>", false).ok);
}

// A document that uses a declared entity fails instead of substituting it, whether the entity is
// internal or external. The checks then confirm that no event carries the replacement text.
TEST(XMLParser, EntitiesAreNeverExpandedOrFetched) {
  // A declared entity is not expanded (so no amplification), and an external one is not read.
  auto internal = parse(R"(<!DOCTYPE r [<!ENTITY e "boom">]><r>&e;</r>)");
  EXPECT_FALSE(internal.ok);
  for (const auto& event : internal.recorder->events) EXPECT_EQ(event.find("boom"), std::string::npos);

  auto external = parse(R"(<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>)");
  EXPECT_FALSE(external.ok);
  for (const auto& event : external.recorder->events) EXPECT_EQ(event.find("root:"), std::string::npos);

  // Character references and the predefined entities still work.
  auto refs = parse("<r>&#20013;&#x6587;&quot;&apos;</r>");
  ASSERT_TRUE(refs.ok);
  // Index 2 skips "start-doc" and "<r>". The decimal and hex references and the two predefined
  // entities join into one text line, because `Recorder` merges adjacent pieces.
  EXPECT_EQ(refs.recorder->events[2], "text:中文\"'");
}

// Aborting inside "<b>" reports the delegate-abort code. "error" is the last event: no "</b>", no
// later element and no "end-doc" follow.
TEST(XMLParser, AbortStopsTheParseWithCode512) {
  auto run = parse("<a><b/><c/></a>", false, "b");
  EXPECT_FALSE(run.ok);
  ASSERT_TRUE(run.parser->parserError());
  EXPECT_EQ(run.parser->parserError()->code, platform::kXMLParserDelegateAbortedParseError);
  std::vector<std::string> expected = {"start-doc", "<a>", "<b>", "error"};
  EXPECT_EQ(run.recorder->events, expected);
}

// The parser keeps only a weak reference. Once the recorder in the inner block is destroyed,
// `delegate()` gives null, and parsing still succeeds with no one to notify.
TEST(XMLParser, DelegateIsHeldWeaklyAndMayBeCleared) {
  auto parser = XMLParser::create(bytes("<a>t</a>"));
  {
    auto recorder = std::make_shared<Recorder>();
    parser->setDelegate(recorder);
  }
  EXPECT_EQ(parser->delegate(), nullptr);
  EXPECT_TRUE(parser->parse());  // no delegate: parses quietly

  auto recorder = std::make_shared<Recorder>();
  parser->setDelegate(recorder);
  // Clearing the delegate before parsing means the recorder gets nothing.
  parser->setDelegate(nullptr);
  EXPECT_TRUE(parser->parse());
  EXPECT_TRUE(recorder->events.empty());

  // A parser can run again over its data.
  parser->setDelegate(recorder);
  // The same parser runs again over its data. This time it produces five events: start-doc, "<a>",
  // "text:t", "</a>" and end-doc.
  EXPECT_TRUE(parser->parse());
  EXPECT_EQ(recorder->events.size(), 5u);
}

}  // namespace
