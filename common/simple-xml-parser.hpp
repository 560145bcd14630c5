// Reader of the small XML subset the simple tree writes: elements with
// attributes, text, comments and one declaration; "<!" blocks such as a
// document type are passed over. No entities, character references, CDATA,
// single-quoted values or namespaces: text and values are taken as they stand.
#pragma once

#include <cstddef>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "common/simple-xml-tree.hpp"

// The parser's errors carry only their message: no location, no tags.
template <class CharT>
class simple_xml_exception : public std::exception {
 public:
  explicit simple_xml_exception(const std::string& message) : message_(message) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Trie nodes are held by boost::shared_ptr.
struct table_shared_ptr_policy {
  template <class T>
  using pointer = boost::shared_ptr<T>;
};

// One node of the token trie. The root has key 255; `info` is the payload of
// a token that ends here.
template <class CharT, class Info, class PtrPolicy>
class token_table_t {
 public:
  typedef typename PtrPolicy::template pointer<token_table_t> node_ptr;

  explicit token_table_t(CharT node_key) : key(node_key), is_token(false) {}

  void insert(const std::basic_string<CharT>& token, const Info& token_info) {
    token_table_t* node = this;
    for (CharT c : token) {
      node_ptr& child = node->children[c];
      if (!child) child = node_ptr(new token_table_t(c));
      node = child.get();
    }
    node->is_token = true;
    node->info = token_info;
  }

  // The child that `c` matches by key or alias, keys tried in order.
  const token_table_t* find_child(CharT c) const {
    for (const auto& entry : children) {
      const token_table_t* child = entry.second.get();
      if (child->key == c || child->aliases.count(c)) return child;
    }
    return nullptr;
  }

  // The longest token at `pos`; `pos` moves past it. With no token the result
  // is null and `pos` moves one character on (or to `end` when the walk ran
  // into it).
  const token_table_t* match(const CharT*& pos, const CharT* end) const {
    const CharT* start = pos;
    const CharT* p = pos;
    const token_table_t* node = this;
    const token_table_t* last = nullptr;
    const CharT* last_end = nullptr;
    for (;;) {
      const token_table_t* child = p < end ? node->find_child(*p) : nullptr;
      if (!child) break;
      node = child;
      ++p;
      if (node->is_token) {
        last = node;
        last_end = p;
      }
    }
    if (last) {
      pos = last_end;
      return last;
    }
    pos = p >= end ? end : start + 1;
    return nullptr;
  }

  CharT key;
  bool is_token;
  Info info;
  std::map<CharT, node_ptr> children;
  std::set<CharT> aliases;
};

template <class CharT>
class simple_xml_t {
 public:
  struct tag_info {
    int id = 255;
    boost::shared_ptr<void> data;
  };

  // A parse error with the node being read, empty for some errors.
  class xml_common_exception : public simple_xml_exception<CharT> {
   public:
    xml_common_exception(const std::string& message, const simple_xml_node_ptr& error_node)
        : simple_xml_exception<CharT>(message), node(error_node) {}
    simple_xml_node_ptr node;
  };

  typedef token_table_t<CharT, tag_info, table_shared_ptr_policy> table_t;

  // Token ids.
  enum {
    tok_open = 1,
    tok_close = 2,
    tok_empty_close = 3,
    tok_end_open = 4,
    tok_comment_open = 5,
    tok_comment_close = 6,
    tok_decl_open = 7,
    tok_decl_close = 8,
    tok_block_open = 9,
    tok_blank = 10,
    tok_bracket_open = 11,
    tok_bracket_close = 12,
    tok_none = 255,
  };

  // Elements nested deeper than this are refused instead of exhausting the
  // stack.
  static constexpr int max_depth = 256;

  simple_xml_t();

  void parse_document(std::list<simple_xml_node_ptr>& nodes);
  // One node at `pos`; null when none is given (a passed-over block).
  simple_xml_node_ptr parse_node(const CharT*& pos, const CharT* end, int depth);
  void parse_attributes(const CharT*& pos, const CharT* end, const simple_xml_node_ptr& node);

  // Token id at `pos` (tok_none when no token), `pos` moved past it.
  int next_token(const CharT*& pos, const CharT* end) const;
  void skip_blanks(const CharT*& pos, const CharT* end) const;
  std::basic_string<CharT> read_name(const CharT*& pos, const CharT* end) const;
  std::basic_string<CharT> read_value(const CharT*& pos, const CharT* end) const;
  std::basic_string<CharT> read_text(const CharT*& pos, const CharT* end) const;

  std::vector<CharT> buffer;

 private:
  boost::shared_ptr<table_t> table_;
  // Bytes that passed-over blocks may still send the parse back over; a
  // document that needs more fails with "Document reads back too often".
  size_t reread_budget_ = 0;
};

extern template class simple_xml_t<char>;
