// The description an error carries, as tests compare it: the fixed text
// (tag_error_desc_c), else the one made at run time (tag_error_desc), else
// what() of an exception that is not one of the system's own classes (a
// library's, even when Boost wrapped it).
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/exception/exception.hpp>

namespace test_support {

std::string error_text(const std::exception& e);
std::string error_text(const boost::exception& e);

// For our own classes, which are both kinds at once.
template <class E, class = std::enable_if_t<std::is_base_of<std::exception, E>::value &&
                                            std::is_base_of<boost::exception, E>::value>>
std::string error_text(const E& e) {
  return error_text(static_cast<const std::exception&>(e));
}

// The description of what the body raises: "" when it raises nothing,
// "(no description)" when what it raises carries none. Anything that is
// neither kind of exception passes on.
template <class F, class = std::enable_if_t<std::is_invocable<F&>::value>>
std::string error_text(F&& body) {
  std::string text;
  try {
    body();
    return "";
  } catch (const std::exception& e) {
    text = error_text(e);
  } catch (const boost::exception& e) {
    text = error_text(e);
  }
  return text.empty() ? "(no description)" : text;
}

// The values of the tag lines of a diagnostic text, in order: a tag line is
// "[" name "] = " value. Tests of a diagnostic text assert on these, not on
// its location or type lines.
std::vector<std::string> tag_values(const std::string& diagnostic);

// Some tag line of the diagnostic text has exactly this value.
bool has_tag_value(const std::string& diagnostic, const std::string& value);

}  // namespace test_support
