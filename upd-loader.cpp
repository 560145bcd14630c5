#include "upd-loader.hpp"

#include <new>
#include <stdexcept>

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
  // The order matters where kinds are related: the signature error before the
  // XML error it derives from, every tagged class before the standard ones.
  try {
    throw;
  } catch (const http_error& e) {
    store(UPD_E_HTTP, e.what());
  } catch (const old_zone_error& e) {
    store(UPD_E_OLD_ZONE, e.what());
  } catch (const no_new_updates_error& e) {
    store(UPD_E_NO_NEW_UPDATES, e.what());
  } catch (const zone_list_error& e) {
    store(UPD_E_ZONE_LIST, e.what());
  } catch (const zone_product_error& e) {
    store_diagnostic(UPD_E_ZONE_PRODUCT, e);
  } catch (const no_support_error& e) {
    store_diagnostic(UPD_E_NO_SUPPORT, e);
  } catch (const wrong_hash_error& e) {
    store_diagnostic(UPD_E_WRONG_HASH, e);
  } catch (const xml_wrong_sign_error& e) {
    store_diagnostic(UPD_E_WRONG_SIGN, e);
  } catch (const common::lzma_error& e) {
    store_diagnostic(UPD_E_LZMA, e);
  } catch (const bad_repo_error& e) {
    store_diagnostic(UPD_E_BAD_REPO, e);
  } catch (const empty_script_error& e) {
    store_diagnostic(UPD_E_EMPTY_SCRIPT, e);
  } catch (const invalid_param_error& e) {
    store_diagnostic(UPD_E_INVALID_PARAM, e);
  } catch (const common::xml_parse_error& e) {
    store_diagnostic(UPD_E_XML, e);
  } catch (const common::exception_base& e) {
    // Our own classes without a code of their own: their what() is the bare
    // "std::exception", what failed is in the tags.
    store_diagnostic(UPD_E_OTHER, e);
  } catch (const std::bad_alloc& e) {
    store(UPD_E_NO_MEMORY, e.what());
  } catch (const std::out_of_range& e) {
    store(UPD_E_OUT_OF_RANGE, e.what());
  } catch (const std::exception& e) {
    // A standard exception we tagged (a wrapped library error, a file read)
    // carries its text in the tags too.
    if (const boost::exception* tagged = carries_description(e)) {
      store_diagnostic(UPD_E_OTHER, *tagged);
    } else {
      store(UPD_E_OTHER, e.what());
    }
  } catch (...) {
    store(UPD_E_UNKNOWN, "unknown error");
  }
  return g_last_code;
}
