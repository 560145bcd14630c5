/*
 * Turns a buffer of XML text into simple_xml_tree_t nodes by recursive descent. The constructor
 * loads a token trie, and next_token asks it for the longest token at the cursor, a `pos`
 * reference that the reading methods share and advance. parse_document calls parse_node for each
 * top-level node, and parse_node calls itself for nested elements, while the attribute, name,
 * value and text readers take what lies between tokens. The caller fills `buffer` first;
 * xml_doc2_t::parse then runs the parser and moves a leading declaration into the document's own
 * fields.
 */
#include "common/simple-xml-parser.hpp"

#include <cstring>

namespace {

struct token_def_t {
  const char* text;
  int id;
};

// The ids must equal the tok_ constants of simple_xml_t, which parse_node switches on. Tokens may
// share a beginning, as "<", "<!" and "<!--" do: the trie takes the longest, so their order here
// is free.
const token_def_t simple_xml_tokens[] = {
    {"<", 1},     {">", 2},     {"/>", 3}, {"</", 4}, {"<!--", 5}, {"-->", 6},
    {"<?xml", 7}, {"?>", 8},    {"<!", 9}, {" ", 10}, {"[", 11},   {"]", 12},
};

template <class CharT>
bool is_name_terminator(CharT c) {
  switch (c) {
    case ' ': case '\r': case '\n': case '\t': case ',': case '"': case '\'':
    case '>': case '<': case '/': case '=': case '?':
      return true;
    default:
      return false;
  }
}

template <class CharT>
bool is_attribute_stop(CharT c) {
  return c == '>' || c == '/' || c == '?';
}

template <class CharT>
bool is_blank_char(CharT c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

template <class CharT>
simple_xml_t<CharT>::simple_xml_t() : table_(new table_t(static_cast<CharT>(255))) {
  for (const token_def_t& t : simple_xml_tokens) {
    tag_info info;
    info.id = t.id;
    std::basic_string<CharT> text;
    for (const char* p = t.text; *p; ++p) text += static_cast<CharT>(*p);
    table_->insert(text, info);
  }
  // Must follow the loop, which inserts " ": without that entry operator[] would make a null one.
  // With the aliases the other three blanks come back as tok_blank too.
  auto& blank = table_->children[static_cast<CharT>(' ')];
  blank->aliases.insert(static_cast<CharT>('\r'));
  blank->aliases.insert(static_cast<CharT>('\n'));
  blank->aliases.insert(static_cast<CharT>('\t'));
}

template <class CharT>
int simple_xml_t<CharT>::next_token(const CharT*& pos, const CharT* end) const {
  // For "<!-x" the walk gets as far as "<!-", falls back to the last whole token and gives
  // tok_block_open with `pos` after "<!".
  const table_t* node = table_->match(pos, end);
  return node ? node->info.id : tok_none;
}

template <class CharT>
void simple_xml_t<CharT>::skip_blanks(const CharT*& pos, const CharT* end) const {
  while (pos < end) {
    const CharT* start = pos;
    // The failed try has already moved `pos`, perhaps over a whole token, so it is put back.
    if (next_token(pos, end) != tok_blank) {
      pos = start;
      return;
    }
  }
}

template <class CharT>
std::basic_string<CharT> simple_xml_t<CharT>::read_name(const CharT*& pos, const CharT* end) const {
  const CharT* start = pos;
  while (pos < end && !is_name_terminator(*pos)) ++pos;
  return std::basic_string<CharT>(start, pos);
}

template <class CharT>
std::basic_string<CharT> simple_xml_t<CharT>::read_value(const CharT*& pos, const CharT* end) const {
  if (pos < end && *pos == '"') {
    const CharT* start = ++pos;
    while (pos < end && *pos != '"') ++pos;
    std::basic_string<CharT> value(start, pos);
    if (pos < end) ++pos;
    return value;
  }
  const CharT* start = pos;
  while (pos < end && !is_blank_char(*pos)) {
    if (*pos == '"') throw xml_common_exception("Invalid string", simple_xml_node_ptr());
    ++pos;
  }
  return std::basic_string<CharT>(start, pos);
}

// Leading blanks go here and trailing ones in the node's constructor, so "\n  a b \n<" ends as the
// text "a b".
template <class CharT>
std::basic_string<CharT> simple_xml_t<CharT>::read_text(const CharT*& pos, const CharT* end) const {
  skip_blanks(pos, end);
  const CharT* start = pos;
  while (pos < end && *pos != '<') ++pos;
  return std::basic_string<CharT>(start, pos);
}

// On ` x="1" y="2">` the first turn adds x and steps over the blank, the second adds y and returns
// at ">", which stays unread for parse_node.
template <class CharT>
void simple_xml_t<CharT>::parse_attributes(const CharT*& pos, const CharT* end, const simple_xml_node_ptr& node) {
  for (;;) {
    if (pos >= end) return;
    skip_blanks(pos, end);
    const std::basic_string<CharT> name = read_name(pos, end);
    if (name.empty()) return;
    skip_blanks(pos, end);
    if (pos < end) {
      if (*pos != '=') throw xml_common_exception("char '=' not found", node);
      ++pos;
      skip_blanks(pos, end);
      const std::basic_string<CharT> value = read_value(pos, end);
      node->attributes.emplace_back(name, value);
    }
    // The character after a value is passed over unread: attributes must be
    // separated by blanks.
    if (pos >= end || is_attribute_stop(*pos)) return;
    ++pos;
  }
}

// Depth is 0 at the top level, so 257 elements may be nested and the next one is refused. `opened`
// tells the node's own "<" from that of a child.
template <class CharT>
simple_xml_node_ptr simple_xml_t<CharT>::parse_node(const CharT*& pos, const CharT* end, int depth) {
  simple_xml_node_ptr node(new simple_xml_tree_t(std::string(), simple_xml_tree_t::kind_text));
  const CharT* const node_begin = pos;
  bool opened = false;

  if (depth == 0) {
    if (pos >= end) throw xml_common_exception("Unexpected end of file;", node);
    if (*pos != '<') throw xml_common_exception("char '<' not found @ block begin", simple_xml_node_ptr());
  }
  // Each nested element is one more frame of this function.
  if (depth > max_depth) throw xml_common_exception("Elements nested too deep", node);

  for (;;) {
    if (pos >= end) throw xml_common_exception("Unexpected end of file;", node);
    const CharT* const token_begin = pos;
    switch (next_token(pos, end)) {
      case tok_open:
        if (opened) {
          // The child must see its own "<" again, as its first token.
          pos = token_begin;
          simple_xml_node_ptr child = parse_node(pos, end, depth + 1);
          if (child) node->children.push_back(child);
        } else {
          node->name = read_name(pos, end);
          node->kind = simple_xml_tree_t::kind_element;
          parse_attributes(pos, end, node);
          opened = true;
        }
        break;

      case tok_close: {
        const std::basic_string<CharT> text = read_text(pos, end);
        if (!text.empty()) node->children.push_back(simple_xml_node_ptr(new simple_xml_tree_t(text, simple_xml_tree_t::kind_text)));
        break;
      }

      case tok_empty_close:
        return node;

      case tok_end_open: {
        const std::basic_string<CharT> name = read_name(pos, end);
        if (name != node->name) throw xml_common_exception("Invalid close tag", node);
        skip_blanks(pos, end);
        if (pos >= end || *pos != '>') throw xml_common_exception("char '>' not found", simple_xml_node_ptr());
        ++pos;
        return node;
      }

      case tok_comment_open: {
        const CharT* const text_begin = pos;
        const CharT* text_end = pos;
        // Goes token by token: on "--->" the first try fails and moves one character, and the next
        // finds "-->". `text_end` is then where "-->" begins.
        for (;;) {
          if (pos >= end) break;
          const CharT* const t = pos;
          text_end = t;
          if (next_token(pos, end) == tok_comment_close) break;
        }
        const std::basic_string<CharT> text(text_begin, text_end);
        if (opened) {
          node->children.push_back(simple_xml_node_ptr(new simple_xml_tree_t(text, simple_xml_tree_t::kind_comment)));
          skip_blanks(pos, end);
          break;
        }
        // Trimmed like a comment inside an element, so that what the writer
        // puts out reads back the same.
        node->name = simple_xml_tree_t(text, simple_xml_tree_t::kind_comment).name;
        node->kind = simple_xml_tree_t::kind_comment;
        skip_blanks(pos, end);
        return node;
      }

      case tok_decl_open:
        if (depth > 0) throw xml_common_exception("'<?xml' not acceptable @ this place", node);
        node->kind = simple_xml_tree_t::kind_declaration;
        parse_attributes(pos, end, node);
        skip_blanks(pos, end);
        // The "?" is only looked at, so that the next turn can read "?>" as one token.
        if (pos >= end || *pos != '?') throw xml_common_exception("char '?' not found", node);
        break;

      case tok_decl_close:
        skip_blanks(pos, end);
        return node;

      case tok_block_open: {
        // Sought again from the node's own beginning: the first ">" outside
        // a bracket pair ends the block. Going back makes the parent read
        // the same bytes again, at every level of nesting: bounded, so that
        // no document costs more than reading it about twice.
        const size_t back = static_cast<size_t>(pos - node_begin);
        if (back > reread_budget_) throw xml_common_exception("Document reads back too often", node);
        reread_budget_ -= back;
        pos = node_begin;
        // In `<!DOCTYPE a [<!ELEMENT b ANY>]>` the first ">" falls between the brackets and is
        // passed; the last one ends the block. This is a flag, not a count: one "]" closes however
        // many "[" came before.
        bool in_brackets = false;
        while (pos < end) {
          const int t = next_token(pos, end);
          if (t == tok_bracket_open) {
            in_brackets = true;
          } else if (t == tok_bracket_close) {
            in_brackets = false;
          } else if (t == tok_close && !in_brackets) {
            break;
          }
        }
        return simple_xml_node_ptr();
      }

      case tok_blank:
        skip_blanks(pos, end);
        break;

      default:
        // Brackets and a stray "-->" come here as well as plain text. The token began with neither
        // a blank nor "<", so read_text takes at least one character and the loop moves on. While
        // the node has no name, as in a declaration, what was read is dropped.
        if (!node->name.empty()) {
          pos = token_begin;
          const std::basic_string<CharT> text = read_text(pos, end);
          node->children.push_back(simple_xml_node_ptr(new simple_xml_tree_t(text, simple_xml_tree_t::kind_text)));
        }
        break;
    }
  }
}

template <class CharT>
void simple_xml_t<CharT>::parse_document(std::list<simple_xml_node_ptr>& nodes) {
  const CharT* pos = buffer.data();
  const CharT* const end = buffer.data() + buffer.size();
  reread_budget_ = buffer.size();
  // No blanks are skipped before the first node: the first byte must be "<", and an empty buffer
  // is an error.
  if (simple_xml_node_ptr node = parse_node(pos, end, 0)) nodes.push_back(node);
  while (pos < end) {
    skip_blanks(pos, end);
    if (pos >= end) break;
    if (simple_xml_node_ptr node = parse_node(pos, end, 0)) nodes.push_back(node);
  }
}

// The member definitions are only here and the header declares this instance extern, so another
// character type needs its own line.
template class simple_xml_t<char>;

namespace common {

void xml_doc2_t::parse(xml_doc2_t& document, simple_xml_t<char>& parser) {
  document.nodes.clear();
  parser.parse_document(document.nodes);
  // Without a declaration, encoding and version keep the values they had before the load.
  if (!document.nodes.empty() && document.nodes.front()->kind == simple_xml_tree_t::kind_declaration) {
    const simple_xml_tree_t& declaration = *document.nodes.front();
    document.encoding = declaration.get_attribute<std::string>("encoding", "UTF-8");
    document.version = declaration.get_attribute<std::string>("version", "1.0");
    // Comes last, because `declaration` refers into the node that this may free.
    document.nodes.pop_front();
  }
}

}  // namespace common
