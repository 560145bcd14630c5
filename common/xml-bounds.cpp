#include "common/xml-bounds.hpp"

#include <string>

namespace common {

std::ostream& operator<<(std::ostream& out, xml_limit_t limit) {
  switch (limit) {
    case xml_limit_t::attributes: return out << "attributes";
    case xml_limit_t::depth: return out << "depth";
    case xml_limit_t::nodes: return out << "nodes";
    case xml_limit_t::doctype: return out << "doctype";
  }
  return out << "?";
}

void xml_markup_scanner_t::refuse(xml_limit_t limit, const std::string& what) {
  BOOST_THROW_EXCEPTION(xml_limit_error() << tag_error_desc(what) << tag_xml_limit(limit));
}

void xml_markup_scanner_t::add_nodes(uint64_t n) {
  nodes_ += n;
  if (limits_.max_nodes != 0 && nodes_ > limits_.max_nodes) {
    refuse(xml_limit_t::nodes, "more than " + std::to_string(limits_.max_nodes) + " nodes");
  }
}

void xml_markup_scanner_t::scan(const char* data, size_t size) {
  const char* const end = data + size;
  for (const char* p = data; p != end; ++p) {
    const char c = *p;
    switch (state_) {
      case state_t::content:
        if (c == '<') {
          state_ = state_t::open;
        } else {
          // A reference first: the text may be an entity's node and more.
          add_nodes(c == '&' ? 2 : 1);
          state_ = state_t::text;
        }
        break;
      case state_t::text:
        // A reference may stand for a node of its own and split the text.
        if (c == '<') {
          state_ = state_t::open;
        } else if (c == '&') {
          add_nodes(1);
        }
        break;
      case state_t::open:
        if (c == '!') {
          state_ = state_t::bang;
        } else if (c == '?') {
          add_nodes(1);
          run_ = 0;
          state_ = state_t::pi;
        } else if (c == '/') {
          state_ = state_t::end_tag;
        } else {
          if (limits_.max_depth != 0 && depth_ + 1 > limits_.max_depth) {
            refuse(xml_limit_t::depth, "elements nested more than " + std::to_string(limits_.max_depth) + " deep");
          }
          add_nodes(1);
          attributes_ = 0;
          run_ = 0;
          state_ = state_t::start_tag;
        }
        break;
      case state_t::bang:
        if (c == '-') {
          state_ = state_t::bang_dash;
        } else if (c == '[') {
          // "<![CDATA[": the rest of its opening holds no "]]>".
          add_nodes(1);
          run_ = 0;
          state_ = state_t::cdata;
        } else {
          if (limits_.refuse_doctype) refuse(xml_limit_t::doctype, "a document type declaration");
          add_nodes(1);
          state_ = state_t::declaration;
        }
        break;
      case state_t::bang_dash:
        // "<!-" and anything but '-' is not XML; libxml2 stops there.
        add_nodes(1);
        run_ = 0;
        state_ = c == '-' ? state_t::comment : state_t::declaration;
        break;
      case state_t::comment:
      case state_t::subset_comment:
        if (c == '-') {
          ++run_;
        } else {
          if (c == '>' && run_ >= 2) state_ = state_ == state_t::comment ? state_t::content : state_t::subset;
          run_ = 0;
        }
        break;
      case state_t::cdata:
        if (c == ']') {
          ++run_;
        } else {
          if (c == '>' && run_ >= 2) state_ = state_t::content;
          run_ = 0;
        }
        break;
      case state_t::pi:
      case state_t::subset_pi:
        if (c == '>' && run_ != 0) {
          state_ = state_ == state_t::pi ? state_t::content : state_t::subset;
        } else {
          run_ = c == '?' ? 1 : 0;
        }
        break;
      case state_t::end_tag:
        if (c == '>') {
          if (depth_ != 0) --depth_;
          state_ = state_t::content;
        }
        break;
      case state_t::start_tag:
        if (c == '>') {
          // "/>" closes the element it opens.
          if (run_ == 0) ++depth_;
          state_ = state_t::content;
        } else if (c == '"' || c == '\'') {
          quote_ = c;
          state_ = state_t::value;
        } else if (c == '=') {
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
        if (c == quote_) {
          run_ = 0;
          state_ = state_t::start_tag;
        } else if (c == '&') {
          add_nodes(1);
        }
        break;
      case state_t::declaration:
        if (c == '"' || c == '\'') {
          quote_ = c;
          after_literal_ = state_t::declaration;
          state_ = state_t::literal;
        } else if (c == '[') {
          state_ = state_t::subset;
        } else if (c == '>') {
          state_ = state_t::content;
        }
        break;
      case state_t::literal:
        if (c == quote_) state_ = after_literal_;
        break;
      case state_t::subset:
        if (c == ']') {
          state_ = state_t::declaration;
        } else if (c == '<') {
          state_ = state_t::subset_open;
        } else if (c == '%') {
          add_nodes(1);
        }
        break;
      case state_t::subset_open:
        add_nodes(1);
        run_ = 0;
        state_ = c == '!' ? state_t::subset_bang : c == '?' ? state_t::subset_pi : state_t::subset_markup;
        break;
      case state_t::subset_bang:
        state_ = c == '-' ? state_t::subset_bang_dash : state_t::subset_markup;
        break;
      case state_t::subset_bang_dash:
        run_ = 0;
        state_ = c == '-' ? state_t::subset_comment : state_t::subset_markup;
        break;
      case state_t::subset_markup:
        if (c == '"' || c == '\'') {
          quote_ = c;
          after_literal_ = state_t::subset_markup;
          state_ = state_t::literal;
        } else if (c == '>') {
          state_ = state_t::subset;
        }
        break;
    }
  }
}

}  // namespace common
