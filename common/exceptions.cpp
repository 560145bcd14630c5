#include "common/exceptions.hpp"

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
  if (!dynamic_cast<const boost::exception*>(&e)) return e.what();
  return std::string();
}

}  // namespace common
