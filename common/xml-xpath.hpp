// XPath 1.0 queries over a libxml2 document and the conversions of their
// results.
#pragma once

#include <string>

#include <boost/core/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include "common/exceptions.hpp"

namespace common {

typedef boost::shared_ptr<_xmlXPathObject> xpath_object_ptr_t;

// Owns one XPath context over a document it does not own: the document must
// outlive it.
class xpath_t : boost::noncopyable {
 public:
  // xml_parse_error "cannot create xpath context".
  explicit xpath_t(xmlDocPtr document);
  ~xpath_t();

  // The result object of an expression, freed with its last owner. An
  // expression that does not compile or evaluate raises assert_error
  // "invalid xpath expression" with tag_xml_xpath_query.
  boost::shared_ptr<_xmlXPathObject> eval_xpath_raw(const char* query);
  // A non-empty node set, valid as long as `holder` keeps its object.
  // xml_parse_error "not nodeset result", xml_empty_node_error "empty result";
  // on an error the holder is left as it was.
  xmlNodeSet* eval_xpath(const char* query, boost::shared_ptr<_xmlXPathObject>& holder);
  // xml_parse_error "cannot register namespace".
  void register_ns(const char* prefix, const char* uri);

  xmlXPathContextPtr context() const { return context_; }

 private:
  xmlXPathContextPtr context_;
};

namespace detail {

// Conversions of a result object by the XPath rules. The object stays owned by
// the caller. An empty node set raises xml_empty_node_error "attempt to
// convert empty nodeset to number or string type".
template <class T>
T convert_xpath_obj(xmlXPathObjectPtr object);

// Truncated toward zero; NaN and values outside the int range give INT_MIN.
template <>
int convert_xpath_obj<int>(xmlXPathObjectPtr object);
template <>
std::string convert_xpath_obj<std::string>(xmlXPathObjectPtr object);
// The string value looked up among yes/no, true/false, on/off, 1/0 without
// regard to case; any other text raises xml_parse_error "not a bool".
template <>
bool convert_xpath_obj<bool>(xmlXPathObjectPtr object);

}  // namespace detail
}  // namespace common
