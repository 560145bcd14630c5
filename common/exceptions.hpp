// Tagged exceptions of the whole system.
//
// An error is a class plus the tagged values attached to it; the classes carry
// no data. Throw with BOOST_THROW_EXCEPTION so that the location is recorded:
//
//   BOOST_THROW_EXCEPTION(common::sys_api_error()
//       << common::tag_path(path) << common::tag_error_desc_c("cannot create file"));
#pragma once

#include <exception>
#include <string>

#include <boost/exception/all.hpp>
#include <boost/throw_exception.hpp>

namespace common {

struct exception_base : virtual std::exception, virtual boost::exception {};

// Description built at run time.
typedef boost::error_info<struct tag_error_desc_, std::string> tag_error_desc;
// Fixed description: always a string literal.
typedef boost::error_info<struct tag_error_desc_c_, const char*> tag_error_desc_c;
typedef boost::error_info<struct tag_path_, std::string> tag_path;
typedef boost::error_info<struct tag_errno_code_, int> tag_errno_code;
// "message (errno=N)", see get_errno_info().
typedef boost::error_info<struct tag_winle_code_, std::string> tag_winle_code;
typedef boost::error_info<struct tag_lzma_code_, int> tag_lzma_code;
typedef boost::error_info<struct tag_xml_code_, int> tag_xml_code;
// The XML tags below hold texts made at run time (libxml2 messages, node
// names, queries), so they own a copy.
typedef boost::error_info<struct tag_xml_desc_, std::string> tag_xml_desc;
typedef boost::error_info<struct tag_xml_path_, std::string> tag_xml_path;
typedef boost::error_info<struct tag_xml_attr_, std::string> tag_xml_attr;
typedef boost::error_info<struct tag_xml_node_, std::string> tag_xml_node;
typedef boost::error_info<struct tag_xml_ns_preffix_, std::string> tag_xml_ns_preffix;
typedef boost::error_info<struct tag_xml_ns_uri_, std::string> tag_xml_ns_uri;
typedef boost::error_info<struct tag_xml_xpath_query_, std::string> tag_xml_xpath_query;

struct sys_api_error : virtual exception_base {};
struct lzma_error : virtual exception_base {};
struct xml_parse_error : virtual exception_base {};
struct xml_empty_node_error : virtual xml_parse_error {};
struct assert_error : virtual exception_base {};

// Diagnostic text of an exception: location, dynamic type, what() and one
// line per tag.
std::string diagnostic_text(const boost::exception& e);
// The same for the exception being handled; "No diagnostic information
// available." for one that is neither a boost:: nor a std::exception.
std::string current_diagnostic_text();

// The description an exception carries: tag_error_desc, else tag_error_desc_c,
// else what() for a standard exception that carries neither. Empty when none.
std::string error_description(const std::exception& e);

// The reason of the exception being handled, in one line for a person: its
// fixed and its run-time description, its path, the XML parser's message and
// the system's text of its errno, joined with ": "; else what(); "unknown
// error" for an exception of neither kind. Line breaks become blanks.
std::string current_error_reason();

// Value of a tag, or nullptr when the exception does not carry it.
template <class Tag, class E>
const typename Tag::value_type* get_tag(const E& e) {
  return boost::get_error_info<Tag>(e);
}

}  // namespace common

// The wrapping idiom for code that calls libraries throwing standard
// exceptions: a tagged exception passes unchanged, any other std::exception
// goes on as a tagged std::exception with its what() text (and the path).
//
//   try { ... } COMMON_WRAP_STD_EXCEPTIONS(path)
#define COMMON_WRAP_STD_EXCEPTIONS(path_expr)                                         \
  catch (const boost::exception&) { throw; }                                          \
  catch (const std::exception& wrapped_std_exception_) {                              \
    BOOST_THROW_EXCEPTION(::boost::enable_error_info(std::exception())                \
                          << ::common::tag_error_desc(wrapped_std_exception_.what()) \
                          << ::common::tag_path(path_expr));                          \
  }

#define COMMON_WRAP_STD_EXCEPTIONS_NO_PATH                                            \
  catch (const boost::exception&) { throw; }                                          \
  catch (const std::exception& wrapped_std_exception_) {                              \
    BOOST_THROW_EXCEPTION(::boost::enable_error_info(std::exception())                \
                          << ::common::tag_error_desc(wrapped_std_exception_.what())); \
  }
