// Bounds on the markup of an XML document, checked on its bytes before
// libxml2 parses them.
//
// libxml2 checks the attributes of an element for duplicates in time
// quadratic in their number, inside the parse of the start tag, and builds a
// node of some 120 bytes for every element, attribute, run of text and
// comment: the 4 bytes of <a/> become 120 of tree. The scanner reads the
// bytes as libxml2 will (comments, CDATA sections, processing instructions,
// quoted values and document type declarations, which hide markup) and
// throws at the first byte past a limit, so that the bytes holding it never
// reach libxml2. It follows well-formed markup exactly; a document that is
// not well-formed may be read otherwise by the two, which is why the loader
// hands libxml2 nothing more once libxml2 has found the first error
// (xml-doc.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>

#include "common/exceptions.hpp"

namespace common {

// The limit a document broke.
enum class xml_limit_t { attributes, depth, nodes, doctype };
std::ostream& operator<<(std::ostream& out, xml_limit_t limit);
typedef boost::error_info<struct tag_xml_limit_, xml_limit_t> tag_xml_limit;

// Raised with tag_error_desc (what broke it, such as "an element with more
// than 64 attributes") and tag_xml_limit; the loader adds tag_path.
struct xml_limit_error : virtual xml_parse_error {};

struct xml_limits_t {
  // Attributes of one element, namespace declarations among them; 0: any.
  uint32_t max_attributes = 0;
  // Elements open at once, the root being the first; 0: any.
  uint32_t max_depth = 0;
  // Nodes of the tree libxml2 builds: elements, attributes (each two: the
  // attribute and its text), runs of text, comments, processing
  // instructions and CDATA sections; 0: any. A bound on them refuses a
  // document type declaration too.
  uint64_t max_nodes = 0;
  // Refuse a document type declaration: its entities and attribute defaults
  // make markup where the scanner cannot see it.
  bool refuse_doctype = false;
};

// What every document read with libxml2 keeps to: a zone document has at
// most four attributes to an element and nests four elements deep.
constexpr xml_limits_t k_xml_markup_limits{64, 32, 0, false};

class xml_markup_scanner_t {
 public:
  explicit xml_markup_scanner_t(const xml_limits_t& limits) : limits_(limits) {}

  // Reads the next bytes of the document, in order. Throws xml_limit_error
  // at the first byte past a limit, after which the scanner is not used
  // again.
  void scan(const char* data, size_t size);
  // The nodes counted so far: without a document type declaration, a few
  // more than libxml2 makes (blanks outside the root and the XML declaration
  // count too).
  uint64_t nodes() const { return nodes_; }

 private:
  enum class state_t {
    content,
    text,
    open,             // after '<'
    bang,             // after "<!"
    bang_dash,        // after "<!-"
    comment,
    cdata,
    pi,
    end_tag,
    start_tag,        // in a start tag, outside the values
    value,            // in a quoted value
    declaration,      // "<!DOCTYPE ...", outside the internal subset
    literal,          // a quoted literal of a declaration
    subset,           // the internal subset, between declarations
    subset_open,      // after '<' in the subset
    subset_bang,      // after "<!" in the subset
    subset_bang_dash, // after "<!-" in the subset
    subset_comment,
    subset_pi,
    subset_markup     // a declaration of the subset
  };

  void add_nodes(uint64_t n);
  [[noreturn]] void refuse(xml_limit_t limit, const std::string& what);

  xml_limits_t limits_;
  state_t state_ = state_t::content;
  // Where a literal returns to.
  state_t after_literal_ = state_t::declaration;
  char quote_ = 0;
  // The last bytes that may begin an end of markup: dashes of "-->",
  // brackets of "]]>", '?' of "?>", '/' of "/>".
  unsigned run_ = 0;
  uint32_t depth_ = 0;
  uint32_t attributes_ = 0;
  uint64_t nodes_ = 0;
};

}  // namespace common
