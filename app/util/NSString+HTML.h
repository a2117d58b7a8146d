#pragma once

// HTML fragments to plain text and back: tag stripping, line breaks as "<br />", linkifying,
// whitespace folding, and escaping to and from character entities.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One row of an entity table: the entity text and its UTF-16 code unit.
struct HTMLEntity {
  const char* text;
  char16_t unit;
};

// The named character entities of HTML 4.01 plus "&apos;" (253 rows), and the markup subset
// ("&quot;", "&amp;", "&apos;", "&lt;", "&gt;" and the 28 special entities, 33 rows); both
// sorted by code unit.
const std::vector<HTMLEntity>& htmlFullEntityTable();
const std::vector<HTMLEntity>& htmlMarkupEntityTable();

// Plain text of an HTML fragment: tags and comments removed, a space for every closing tag that
// is not an inline one and for every run of whitespace, entities decoded.
std::string stringByConvertingHTMLToPlainText(std::string_view html);
std::string stringByDecodingHTMLEntities(std::string_view text);
// Every non-ASCII character as an entity (named where the full table has one, else "&#n;").
std::string stringByEncodingHTMLEntities(std::string_view text);
// isUnicode: only the markup characters become entities; otherwise as above.
std::string stringByEncodingHTMLEntities(std::string_view text, bool isUnicode);
// "\r\n" gives one "<br />", every other line break character one each.
std::string stringWithNewLinesAsBRs(std::string_view text);
// Every run of whitespace and line breaks becomes one space; none at the start or the end.
std::string stringByRemovingNewLinesAndWhitespace(std::string_view text);
// Every http or https address wrapped in <a href="..." class="linkified">...</a>.
std::string stringByLinkifyingURLs(std::string_view text);
// The text with its tags removed (inline ones without a trace, others as a space), whitespace folded.
std::string stringByStrippingTags(std::string_view text);

// Fixed replacement tables, applied in this order.
const std::vector<std::pair<std::string, std::string>>& htmlEscapes();
const std::vector<std::pair<std::string, std::string>>& htmlUnescapes();
std::string htmlEscapedString(std::string_view text);
std::string htmlUnescapedString(std::string_view text);

// Each UTF-16 unit found in the table becomes its entity text; with escapingUnicode, each
// other unit of 128 or more becomes "&#n;".
std::string html_stringByEscapingHTMLUsingTable(std::string_view text, const std::vector<HTMLEntity>& table,
                                                bool escapingUnicode);
std::string html_stringByEscapingForHTML(std::string_view text);
std::string html_stringByEscapingForAsciiHTML(std::string_view text);
// Named (full table), decimal and hexadecimal references of 4 to 10 characters, with values
// 1 to 65534, replaced by their characters; anything else stays.
std::string html_stringByUnescapingFromHTML(std::string_view text);
// Characters this thread's tag stripping and reference decoding have looked at (a measure of
// the work done).
std::size_t htmlScanSteps();
