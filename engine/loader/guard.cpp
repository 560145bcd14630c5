// The loader's last result: the entry guard resets it, and the translation
// turns the exception being handled into its result code and text by the
// failure policy (engine/errors.cpp).
#include "engine/loader/guard.hpp"

namespace {

const char k_success_text[] = "operation successful";

int g_last_code = 0;
std::string g_last_message = k_success_text;

void store(int code, const char* message) noexcept {
  g_last_code = code;
  try {
    g_last_message = message;
  } catch (...) {
    g_last_message.clear();
  }
}

void store_diagnostic(int code, const boost::exception& e) noexcept {
  g_last_code = code;
  try {
    g_last_message = common::diagnostic_text(e);
  } catch (...) {
    // Out of memory while formatting: the code alone still tells the host.
    g_last_message.clear();
  }
}

// The tagged form of a standard exception that holds its description in a
// tag; null for any other.
const boost::exception* carries_description(const std::exception& e) {
  const auto* tagged = dynamic_cast<const boost::exception*>(&e);
  if (!tagged) return nullptr;
  const bool described = common::get_tag<common::tag_error_desc>(*tagged) ||
                         common::get_tag<common::tag_error_desc_c>(*tagged);
  return described ? tagged : nullptr;
}

}  // namespace

extern "C" int upd_get_last_error_code(void) { return g_last_code; }

extern "C" const char* upd_get_last_error_message(void) { return g_last_message.c_str(); }

void set_last_error(const std::exception& e, int code) { store(code, e.what()); }

void reset_last_error(int uncaught_at_entry) {
  if (std::uncaught_exceptions() == uncaught_at_entry) store(UPD_OK, k_success_text);
}

int set_result_from_exception() noexcept {
  // The code, and whether what() or the diagnostic text tells the host, are
  // the failure's kind's, as the zone loop sees it too.
  const error_policy_t& policy = current_error_policy();
  try {
    throw;
  } catch (const std::exception& e) {
    // A standard exception we tagged (a wrapped library error, a file read)
    // carries its text in the tags too.
    const auto* tagged = dynamic_cast<const boost::exception*>(&e);
    const bool diagnostic = policy.message == message_form_t::diagnostic ||
                            (policy.message == message_form_t::described && carries_description(e));
    if (tagged && diagnostic) {
      store_diagnostic(policy.code, *tagged);
    } else {
      store(policy.code, e.what());
    }
  } catch (...) {
    store(policy.code, "unknown error");
  }
  return g_last_code;
}
