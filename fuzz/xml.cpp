// The event-driven XML parser, with and without namespace processing, with a delegate that
// touches every event.
#include <cstdint>
#include <memory>

#include "platform/foundation/XMLParser.h"

using namespace platform;

namespace {

// Adds up the sizes of each name, namespace, qualified name, attribute count, text run and error
// description so that every argument of every event is read; the total is never inspected.
class Collector : public XMLParserDelegate {
 public:
  void didStartElement(XMLParser&, const std::string& name, const std::optional<std::string>& ns,
                       const std::optional<std::string>& qname, const Dictionary& attributes) override {
    bytes_ += name.size() + (ns ? ns->size() : 0) + (qname ? qname->size() : 0) + attributes.size();
  }
  void didEndElement(XMLParser&, const std::string& name, const std::optional<std::string>&,
                     const std::optional<std::string>&) override {
    bytes_ += name.size();
  }
  void foundCharacters(XMLParser&, const std::string& text) override { bytes_ += text.size(); }
  void parseErrorOccurred(XMLParser&, const Error& error) override { bytes_ += error.description().size(); }

 private:
  std::size_t bytes_ = 0;
};

}  // namespace

// Parses the whole input once; an odd length turns namespace processing on and an even one leaves
// it off, so both modes come from one corpus without spending an input byte on the choice.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto delegate = std::make_shared<Collector>();
  auto parser = XMLParser::create(Data(data, data + size));
  parser->setDelegate(delegate);
  parser->setShouldProcessNamespaces(size % 2 == 1);
  parser->parse();
  return 0;
}
