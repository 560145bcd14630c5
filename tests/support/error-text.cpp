/*
 * Turns errors and diagnostic texts into plain strings that tests can compare. A standard
 * exception is first probed for its Boost side, with what() as the fallback; a diagnostic is cut
 * into lines and searched by whole value.
 */
#include "support/error-text.hpp"

#include <algorithm>

#include "common/exceptions.hpp"

namespace test_support {

std::string error_text(const boost::exception& e) {
  if (const char* const* d = common::get_tag<common::tag_error_desc_c>(e)) return *d ? *d : "";
  if (const std::string* d = common::get_tag<common::tag_error_desc>(e)) return *d;
  return "";
}

// A library's exception that Boost wrapped on the way carries no description
// of ours: its what() is the text there is.
std::string error_text(const std::exception& e) {
  if (auto* b = dynamic_cast<const boost::exception*>(&e)) {
    const std::string d = error_text(*b);
    // For our own classes an empty description is final, so a missing one is not hidden behind
    // what().
    if (!d.empty() || dynamic_cast<const common::exception_base*>(&e)) return d;
  }
  return e.what();
}

std::vector<std::string> tag_values(const std::string& diagnostic) {
  std::vector<std::string> values;
  size_t start = 0;
  while (start < diagnostic.size()) {
    size_t end = diagnostic.find('\n', start);
    if (end == std::string::npos) end = diagnostic.size();
    const std::string line = diagnostic.substr(start, end - start);
    const size_t mark = line.find("] = ");
    // In "[tag] = a" the mark is 4 and the value starts at 8; a value's further lines are not
    // joined to it.
    if (!line.empty() && line[0] == '[' && mark != std::string::npos) values.push_back(line.substr(mark + 4));
    start = end + 1;
  }
  return values;
}

bool has_tag_value(const std::string& diagnostic, const std::string& value) {
  const std::vector<std::string> values = tag_values(diagnostic);
  return std::find(values.begin(), values.end(), value) != values.end();
}

}  // namespace test_support
