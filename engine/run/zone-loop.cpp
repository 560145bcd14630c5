// The zone loop's parts that are not templates: its start, the zone
// report and the dispatch of a zone's failure.
#include "engine/run/zone-loop.hpp"

#include <boost/filesystem/operations.hpp>

#include "common/logger.hpp"
#include "common/own-files.hpp"
#include "upd-loader.h"

namespace {

const char k_settings[] = "[Settings] ";
const char k_loader[] = "[ Loader ] ";

}  // namespace

void upd_context_t::start_zone_loop(upd_zonelist_t& zones) {
  if (zones.empty()) {
    BOOST_THROW_EXCEPTION(zone_list_error("zones list is empty!"));
  }
  print_settings();
  VTLOG(debug_short) << k_settings << "Use http zone : ";
  for (if_zone_t& zone : zones) zone.print_settings();
  common::make_own_folders(repository_dir, repository_dir);
}

zone_settings_t upd_context_t::zone_settings() const {
  zone_settings_t settings;
  settings.proxy_address = proxy_address;
  settings.proxy_auth_method = proxy_auth_method;
  settings.proxy_user = proxy_user;
  settings.proxy_password = proxy_password;
  settings.system_hash = system_hash;
  settings.fast_hashing = interactive;
  settings.progress = callbacks.progress;
  settings.progress_user_data = callbacks.user_data;
  return settings;
}

void upd_context_t::report_zone(if_zone_t& zone) const {
  if (!callbacks.progress) return;
  const std::string name = zone.get_name();
  const char* text = name.c_str();
  report_progress(UPD_PROGRESS_ZONE, &text);
}

namespace {

// "Update from zone skipped. Error: " and what(), then a bare tag line.
void log_skipped() {
  try {
    throw;
  } catch (const std::exception& e) {
    VTLOG(debug_short) << k_loader << "Update from zone skipped. Error: " << e.what();
    VTLOG(debug_short) << k_loader;
  }
}

// The verdict line, then the diagnostic text as a line of its own.
void log_failed(const char* verdict) {
  VTLOG(debug_short) << k_loader << "Update from server failed(" << verdict << ")";
  VTLOG(debug_short) << common::current_diagnostic_text();
}

}  // namespace


void dispatch_zone_error(bool last_zone) {
  const error_policy_t& policy = current_error_policy();
  switch (policy.zone) {
    case zone_action_t::next_zone:
      // The kinds the loader reports by what() alone are zones to skip;
      // the others have failed and show their diagnostic text.
      if (policy.message == message_form_t::what) {
        log_skipped();
      } else {
        log_failed("uncritical");
      }
      if (last_zone) throw;
      return;
    case zone_action_t::stop:
      log_failed("critical");
      throw;
    case zone_action_t::pass_on:
      throw;
  }
}
