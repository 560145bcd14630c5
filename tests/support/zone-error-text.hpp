// The text of a failure of the engine as a test compares it: the message of
// an error the zone loop may pass over (http_error and its kin keep it in
// what()), else the shared error text.
#pragma once

#include <string>

#include "support/error-text.hpp"
#include "engine/errors.hpp"

namespace test_support {

template <class F>
std::string zone_error_text(F&& body) {
  try {
    body();
    return "";
  } catch (const uncritical_error& e) {
    return e.what();
  } catch (const std::exception& e) {
    const std::string text = error_text(e);
    return text.empty() ? "(no description)" : text;
  }
}

}  // namespace test_support
