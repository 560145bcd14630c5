/*
 * Turns exceptions into text: Boost's full diagnostic dump, the bare description, or a one-line
 * reason joined from the tags. The functions without a parameter rethrow the exception being
 * handled to recover its type. Call them only inside a catch handler, since a bare throw with
 * nothing active ends in std::terminate.
 */
#include "common/exceptions.hpp"

#include <cctype>
#include <cstring>

namespace common {

std::string diagnostic_text(const boost::exception& e) {
  return boost::diagnostic_information(e);
}

std::string current_diagnostic_text() {
  try {
    throw;
  } catch (const boost::exception& e) {
    return boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    return boost::diagnostic_information(e);
  } catch (...) {
    return "No diagnostic information available.";
  }
}

std::string error_description(const std::exception& e) {
  if (const std::string* d = boost::get_error_info<tag_error_desc>(e)) return *d;
  if (const char* const* d = boost::get_error_info<tag_error_desc_c>(e)) return *d ? *d : "";
  // A Boost exception with neither description falls through to the empty string, not to its
  // what().
  if (!dynamic_cast<const boost::exception*>(&e)) return e.what();
  return std::string();
}

namespace {

// The part is a copy, so trimming leaves the tag's stored text alone; one made only of whitespace
// adds no separator.
void append_part(std::string& text, std::string part) {
  while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.pop_back();
  if (part.empty()) return;
  if (!text.empty()) text += ": ";
  text += part;
}

std::string tagged_reason(const boost::exception& e) {
  std::string text;
  if (const char* const* fixed = boost::get_error_info<tag_error_desc_c>(e)) append_part(text, *fixed ? *fixed : "");
  if (const std::string* made = boost::get_error_info<tag_error_desc>(e)) append_part(text, *made);
  if (const std::string* path = boost::get_error_info<tag_path>(e)) append_part(text, *path);
  if (const std::string* xml = boost::get_error_info<tag_xml_desc>(e)) append_part(text, *xml);
  if (const int* code = boost::get_error_info<tag_errno_code>(e)) {
    // File errors often carry that text in their description already.
    const std::string system_text = *code != 0 ? std::strerror(*code) : "";
    // With errno 2, a description ending in "No such file or directory" gets no repeat. Code 0
    // gives an empty text, which find() locates at 0, so it is skipped too.
    if (text.find(system_text) == std::string::npos) append_part(text, system_text);
  }
  return text;
}

}  // namespace

std::string current_error_reason() {
  std::string text;
  try {
    throw;
  } catch (const std::exception& e) {
    // An exception with both bases lands in this handler, so the cast reaches its tags while
    // what() remains as the fallback.
    if (const boost::exception* tagged = dynamic_cast<const boost::exception*>(&e)) text = tagged_reason(*tagged);
    if (text.empty()) text = e.what();
  } catch (const boost::exception& e) {
    text = tagged_reason(e);
    if (text.empty()) text = "unknown error";
  } catch (...) {
    text = "unknown error";
  }
  for (char& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  return text;
}

}  // namespace common
