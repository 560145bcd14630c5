/*
 * Counts the nodes, depth and attributes of XML markup with a state machine that takes one or more
 * bytes at each step. scan picks the step by state_, and the steps go through add_nodes or test a
 * limit themselves; refuse turns a broken limit into an exception. What must outlive a chunk sits
 * in the scanner's fields, so a document may be cut anywhere, provided its chunks arrive in order.
 */
#include "common/xml-bounds.hpp"

#include <cstring>
#include <string>

namespace common {

std::ostream& operator<<(std::ostream& out, xml_limit_t limit) {
  switch (limit) {
    case xml_limit_t::attributes: return out << "attributes";
    case xml_limit_t::depth: return out << "depth";
    case xml_limit_t::nodes: return out << "nodes";
    case xml_limit_t::doctype: return out << "doctype";
  }
  // Reached only by a value outside the enumeration.
  return out << "?";
}

void xml_markup_scanner_t::refuse(xml_limit_t limit, const std::string& what) {
  BOOST_THROW_EXCEPTION(xml_limit_error() << tag_error_desc(what) << tag_xml_limit(limit));
}

// Adds before it tests, so exactly max_nodes passes: with a limit of 10 and 9 counted, an
// attribute's two nodes make 11 and are refused. With no limit the count still runs, for nodes().
void xml_markup_scanner_t::add_nodes(uint64_t n) {
  nodes_ += n;
  if (limits_.max_nodes != 0 && nodes_ > limits_.max_nodes) {
    refuse(xml_limit_t::nodes, "more than " + std::to_string(limits_.max_nodes) + " nodes");
  }
}

namespace {

// The first `stop` from `from` on, or end.
const char* find(const char* from, const char* end, char stop) {
  // With no match the result is end, which lets scan finish the chunk and go on in the same state
  // at the next one.
  const void* found = std::memchr(from, stop, static_cast<size_t>(end - from));
  return found ? static_cast<const char*>(found) : end;
}

}  // namespace

namespace {

// The bytes that mean something inside a start tag outside its values; the
// rest (names, blanks) pass in a tight loop.
struct tag_bytes_t {
  bool special[256] = {};
  tag_bytes_t() {
    // The table is indexed by unsigned char, so bytes of 0x80 and more, as in UTF-8 names, stay
    // within its 256 entries.
    for (unsigned char c : {'>', '"', '\'', '=', '/'}) special[c] = true;
  }
};
const tag_bytes_t k_tag_bytes;

}  // namespace

// A token split between calls is read as if whole: after "<a/" the scanner waits in start_tag with
// run_ at 1, and a ">" opening the next chunk closes the element. A size of 0 changes nothing.
void xml_markup_scanner_t::scan(const char* data, size_t size) {
  const char* const end = data + size;
  const char* p = data;
  // Each state reads from p on, at least one byte, and leaves p at the
  // first byte it did not read.
  while (p != end) {
    const char c = *p;
    switch (state_) {
      case state_t::content:
        ++p;
        if (c == '<') {
          state_ = state_t::open;
        } else {
          // Character and predefined references join the text; only those
          // of a document type declaration make nodes.
          add_nodes(1);
          state_ = state_t::text;
        }
        break;
      case state_t::text:
        // The run was counted at its first byte, so its remainder is skipped without counting,
        // even over several chunks.
        p = find(p, end, '<');
        if (p != end) {
          ++p;
          state_ = state_t::open;
        }
        break;
      case state_t::open:
        ++p;
        if (c == '!') {
          state_ = state_t::bang;
        } else if (c == '?') {
          add_nodes(1);
          run_ = 0;
          state_ = state_t::pi;
        } else if (c == '/') {
          state_ = state_t::end_tag;
        } else {
          // depth_ holds the elements already open, so the new one would be depth_ + 1. With a
          // limit of 32, the 33rd level is refused at the first byte of its name, even if the
          // element would turn out to be empty.
          if (limits_.max_depth != 0 && depth_ + 1 > limits_.max_depth) {
            refuse(xml_limit_t::depth, "elements nested more than " + std::to_string(limits_.max_depth) + " deep");
          }
          add_nodes(1);
          // Both counters belong to one start tag; a value left from the tag before would count
          // against this one.
          attributes_ = 0;
          run_ = 0;
          state_ = state_t::start_tag;
        }
        break;
      case state_t::bang:
        ++p;
        if (c == '-') {
          state_ = state_t::bang_dash;
        } else if (c == '[') {
          // "<![CDATA[": the rest of its opening holds no "]]>".
          add_nodes(1);
          run_ = 0;
          state_ = state_t::cdata;
        } else {
          // Its entities make nodes where the scanner cannot count them.
          if (limits_.refuse_doctype || limits_.max_nodes != 0) {
            refuse(xml_limit_t::doctype, "a document type declaration");
          }
          add_nodes(1);
          state_ = state_t::declaration;
        }
        break;
      case state_t::bang_dash:
        // "<!-" and anything but '-' is not XML; libxml2 stops there.
        ++p;
        add_nodes(1);
        // The dashes of the opening do not count towards the end, so "<!-->" leaves the comment
        // open.
        run_ = 0;
        state_ = c == '-' ? state_t::comment : state_t::declaration;
        break;
      case state_t::comment:
      case state_t::subset_comment:
        ++p;
        if (c == '-') {
          ++run_;
        } else {
          // Two dashes or more may stand before the ">", so "--->" ends the comment too. The state
          // tells whether it lay in the content or in the internal subset, and the scanner returns
          // there.
          if (c == '>' && run_ >= 2) state_ = state_ == state_t::comment ? state_t::content : state_t::subset;
          run_ = 0;
        }
        break;
      case state_t::cdata:
        ++p;
        if (c == ']') {
          ++run_;
        } else {
          // As with dashes, a longer row of brackets still ends the section: in "]]]>" run_
          // reaches 3.
          if (c == '>' && run_ >= 2) state_ = state_t::content;
          run_ = 0;
        }
        break;
      case state_t::pi:
      case state_t::subset_pi:
        ++p;
        // run_ is 1 only directly after a "?", so a ">" elsewhere in the instruction does not end
        // it, and neither does the one in "<?>".
        if (c == '>' && run_ != 0) {
          state_ = state_ == state_t::pi ? state_t::content : state_t::subset;
        } else {
          run_ = c == '?' ? 1 : 0;
        }
        break;
      case state_t::end_tag:
        ++p;
        if (c == '>') {
          // The counter is unsigned; a stray end tag must not wrap it below zero.
          if (depth_ != 0) --depth_;
          state_ = state_t::content;
        }
        break;
      case state_t::start_tag:
        if (!k_tag_bytes.special[static_cast<unsigned char>(c)]) {
          while (++p != end && !k_tag_bytes.special[static_cast<unsigned char>(*p)]) {
          }
          // Only a "/" directly before the ">" marks an empty element, so any other byte between
          // them clears the mark.
          run_ = 0;
          break;
        }
        ++p;
        if (c == '>') {
          // "/>" closes the element it opens.
          if (run_ == 0) ++depth_;
          state_ = state_t::content;
        } else if (c == '"' || c == '\'') {
          // Remembers which quote opened the value, since the other kind may stand inside it.
          quote_ = c;
          state_ = state_t::value;
        } else if (c == '=') {
          // Outside the values each attribute has one "=", so the signs count the attributes. The
          // test comes before the value is read: with a limit of 64, the 65th "=" throws.
          if (limits_.max_attributes != 0 && attributes_ + 1 > limits_.max_attributes) {
            refuse(xml_limit_t::attributes,
                   "an element with more than " + std::to_string(limits_.max_attributes) + " attributes");
          }
          ++attributes_;
          add_nodes(2);
        }
        run_ = c == '/' ? 1 : 0;
        break;
      case state_t::value:
        // Jumps to the closing quote, so "<", ">", "/" and "=" inside a value are not taken for
        // markup.
        p = find(p, end, quote_);
        if (p != end) {
          ++p;
          run_ = 0;
          state_ = state_t::start_tag;
        }
        break;
      case state_t::declaration:
        ++p;
        if (c == '"' || c == '\'') {
          quote_ = c;
          // The literal state serves both the declaration and the markup of its subset, so the
          // place to return to is kept here.
          after_literal_ = state_t::declaration;
          state_ = state_t::literal;
        } else if (c == '[') {
          // The subset's "]" leads back to this state, and only a ">" read here ends the whole
          // declaration.
          state_ = state_t::subset;
        } else if (c == '>') {
          state_ = state_t::content;
        }
        break;
      case state_t::literal:
        ++p;
        // Until the matching quote, brackets and ">" in the literal have no effect.
        if (c == quote_) state_ = after_literal_;
        break;
      case state_t::subset:
        ++p;
        // Comments, instructions and declarations of the subset have states of their own, so a "]"
        // inside them does not end it.
        if (c == ']') {
          state_ = state_t::declaration;
        } else if (c == '<') {
          state_ = state_t::subset_open;
        }
        break;
      case state_t::subset_open:
        ++p;
        // Each "<" between declarations counts one node, whatever it opens; what an entity later
        // expands to is not counted.
        add_nodes(1);
        run_ = 0;
        state_ = c == '!' ? state_t::subset_bang : c == '?' ? state_t::subset_pi : state_t::subset_markup;
        break;
      case state_t::subset_bang:
        ++p;
        state_ = c == '-' ? state_t::subset_bang_dash : state_t::subset_markup;
        break;
      case state_t::subset_bang_dash:
        ++p;
        // Starts the dash count afresh for a comment, as in the content.
        run_ = 0;
        state_ = c == '-' ? state_t::subset_comment : state_t::subset_markup;
        break;
      case state_t::subset_markup:
        ++p;
        if (c == '"' || c == '\'') {
          quote_ = c;
          after_literal_ = state_t::subset_markup;
          state_ = state_t::literal;
        } else if (c == '>') {
          // Back between declarations, where the next "<" or the closing "]" is awaited.
          state_ = state_t::subset;
        }
        break;
    }
  }
}

}  // namespace common
