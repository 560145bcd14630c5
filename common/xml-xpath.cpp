/*
 * Runs XPath queries over a libxml2 document and turns their results into int, std::string or
 * bool. eval_xpath_raw evaluates the text and hands out a result that frees itself; eval_xpath
 * builds on it and accepts only a non-empty node set. The bool conversion goes through the string
 * one. libxml2's last-error record is cleared before each checked step, so the details attached to
 * an exception do not stem from an earlier failure. A prefix must be registered on the same
 * xpath_t before a query uses it.
 */
#include "common/xml-xpath.hpp"

#include <strings.h>

#include <climits>
#include <cmath>
#include <map>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlmemory.h>
#include <libxml/xpathInternals.h>

#include "common/logger.hpp"
#include "common/xml-doc.hpp"

namespace common {
namespace {

struct nocase_less {
  bool operator()(const char* a, const char* b) const { return strcasecmp(a, b) < 0; }
};

// The comparator orders by text; the default for const char* would order by address, and lookups
// would miss. A word must match in full: "YES" is found, "yes" with a space before it is not.
const std::map<const char*, bool, nocase_less> bool_words = {
    {"yes", true}, {"no", false}, {"true", true}, {"false", false},
    {"on", true},  {"off", false}, {"1", true},   {"0", false},
};

// libxml2's last error as tag_xml_code and tag_xml_node (this layer's place
// for the message); nothing when it holds none.
template <class E>
E& with_last_error(E& e) {
  if (const xmlError* err = xmlGetLastError()) {
    e << tag_xml_code(err->code);
    if (err->message) e << tag_xml_node(err->message);
  }
  return e;
}

bool is_empty_nodeset(const xmlXPathObject* object) {
  return !object->nodesetval || object->nodesetval->nodeNr == 0 || !object->nodesetval->nodeTab;
}

void throw_if_empty_nodeset(xmlXPathObjectPtr object) {
  // libxml2 itself would turn an empty set into an empty string or NaN, hiding that nothing
  // matched.
  if (object->type == XPATH_NODESET && is_empty_nodeset(object)) {
    BOOST_THROW_EXCEPTION(xml_empty_node_error()
                          << tag_error_desc_c("attempt to convert empty nodeset to number or string type"));
  }
}

// The XPath conversions consume the object they are given, so they work on a
// copy; the caller's object stays with its owner.
typedef xmlXPathObjectPtr (*converter_t)(xmlXPathObjectPtr);

xpath_object_ptr_t convert_copy(xmlXPathObjectPtr object, converter_t convert, const char* failure) {
  xmlResetLastError();
  xmlXPathObjectPtr copy = xmlXPathObjectCopy(object);
  // The conversion frees or reuses the copy, so it is not freed here. A failed copy skips the
  // conversion and takes the same error path.
  xmlXPathObjectPtr converted = copy ? convert(copy) : nullptr;
  if (!converted) {
    xml_parse_error e;
    e << tag_error_desc_c(failure);
    BOOST_THROW_EXCEPTION(with_last_error(e));
  }
  return xpath_object_ptr_t(converted, &xmlXPathFreeObject);
}

bool string_to_bool(const std::string& text) {
  auto it = bool_words.find(text.c_str());
  if (it == bool_words.end()) BOOST_THROW_EXCEPTION(xml_parse_error() << tag_error_desc_c("not a bool"));
  return it->second;
}

}  // namespace

xpath_t::xpath_t(xmlDocPtr document) {
  start_xml_library();
  xmlResetLastError();
  context_ = xmlXPathNewContext(document);
  if (!context_) {
    xml_parse_error e;
    e << tag_error_desc_c("cannot create xpath context");
    BOOST_THROW_EXCEPTION(with_last_error(e));
  }
}

xpath_t::~xpath_t() { xmlXPathFreeContext(context_); }

boost::shared_ptr<_xmlXPathObject> xpath_t::eval_xpath_raw(const char* query) {
  xmlResetLastError();
  // xmlFree is a variable holding a function pointer, so the lambda reads it at the moment of
  // release.
  std::unique_ptr<xmlChar, void (*)(void*)> expr(xmlCharStrdup(query ? query : ""), [](void* p) { xmlFree(p); });
  xmlXPathObjectPtr result = expr ? xmlXPathEvalExpression(expr.get(), context_) : nullptr;
  if (!result) {
    assert_error e;
    e << tag_error_desc_c("invalid xpath expression") << tag_xml_xpath_query(query ? query : "");
    // with_last_error does not fit here: this message goes under tag_xml_desc, not tag_xml_node.
    if (const xmlError* err = xmlGetLastError()) {
      e << tag_xml_code(err->code);
      if (err->message) e << tag_xml_desc(err->message);
    }
    BOOST_THROW_EXCEPTION(e);
  }
  return xpath_object_ptr_t(result, &xmlXPathFreeObject);
}

xmlNodeSet* xpath_t::eval_xpath(const char* query, boost::shared_ptr<_xmlXPathObject>& holder) {
  xpath_object_ptr_t result = eval_xpath_raw(query);
  if (result->type != XPATH_NODESET) {
    BOOST_THROW_EXCEPTION(xml_parse_error() << tag_error_desc_c("not nodeset result")
                                            << tag_xml_xpath_query(query ? query : ""));
  }
  if (is_empty_nodeset(result.get())) {
    BOOST_THROW_EXCEPTION(xml_empty_node_error() << tag_error_desc_c("empty result")
                                                 << tag_xml_xpath_query(query ? query : ""));
  }
  // Set only after both checks. The holder gives up its previous object here, so a node set
  // obtained earlier through the same holder is valid only if another owner remains.
  holder = result;
  return holder->nodesetval;
}

void xpath_t::register_ns(const char* prefix, const char* uri) {
  xmlResetLastError();
  std::unique_ptr<xmlChar, void (*)(void*)> p(xmlCharStrdup(prefix), [](void* x) { xmlFree(x); });
  std::unique_ptr<xmlChar, void (*)(void*)> u(xmlCharStrdup(uri), [](void* x) { xmlFree(x); });
  if (xmlXPathRegisterNs(context_, p.get(), u.get()) == -1) {
    xml_parse_error e;
    e << tag_error_desc_c("cannot register namespace") << tag_xml_ns_preffix(prefix ? prefix : "")
      << tag_xml_ns_uri(uri ? uri : "");
    BOOST_THROW_EXCEPTION(with_last_error(e));
  }
  // libxml2 takes a null URI as a removal and may report success for it.
  VTLOG(debug_short) << "[  XML   ] " << "Preffix " << prefix << " for namespace " << (uri ? uri : "")
                     << " succesfully registered";
}

namespace detail {

template <>
int convert_xpath_obj<int>(xmlXPathObjectPtr object) {
  throw_if_empty_nodeset(object);
  double value;
  if (object->type == XPATH_NUMBER) {
    value = object->floatval;
  } else {
    // The converted object is a temporary that lives to the end of this statement, so floatval is
    // copied out before it is freed.
    value = convert_copy(object, &xmlXPathConvertNumber, "cannot conver to int")->floatval;
  }
  // A cast of NaN or of a value outside int range would be undefined.
  if (std::isnan(value) || value <= static_cast<double>(INT_MIN) - 1.0 || value >= static_cast<double>(INT_MAX) + 1.0) {
    return INT_MIN;
  }
  // The fraction is dropped: 7.8 gives 7, and 2147483647.9 still passes the check and gives
  // 2147483647. -2147483648.5 passes too and gives INT_MIN, so INT_MIN can also be an ordinary
  // result.
  return static_cast<int>(value);
}

template <>
std::string convert_xpath_obj<std::string>(xmlXPathObjectPtr object) {
  throw_if_empty_nodeset(object);
  if (object->type == XPATH_STRING) return object->stringval ? reinterpret_cast<const char*>(object->stringval) : "";
  xpath_object_ptr_t converted = convert_copy(object, &xmlXPathConvertString, "cannot conver to string");
  return converted->stringval ? reinterpret_cast<const char*>(converted->stringval) : "";
}

template <>
bool convert_xpath_obj<bool>(xmlXPathObjectPtr object) {
  // The number 1 becomes "1" and gives true, while 2 becomes "2" and raises "not a bool". An empty
  // node set raises xml_empty_node_error before any lookup.
  return string_to_bool(convert_xpath_obj<std::string>(object));
}

}  // namespace detail
}  // namespace common
