// One sync of a local repository through the loader interface, and what it
// changed as the loader's records tell it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "installed-state.hpp"
#include "upd-loader.h"

class host_log_t;
class progress_view_t;

// The reason of the last error for a person: the description that the
// engine's error carries, without the throw location and type lines of its
// diagnostic text; a plain message as it stands.
std::string loader_reason(const char* message);

// A loader call that failed: its name, result code and the last error's
// reason.
struct loader_error : std::runtime_error {
  loader_error(const std::string& call, int code);
  int code;
};

// Throws loader_error unless the status call returned 0.
void check_loader(int result, const char* call);

struct host_settings_t {
  std::string repository;
  std::string version;
  std::string product;
  // The group of the product's components in products.xml: the engine
  // compares the timestamp of its group file with the installed one.
  std::string group;
  // Where the engine places files for the install scripts.
  std::string placing_dir;
  // Directory paths, file:// or http:// addresses, tried in this order.
  std::vector<std::string> zones;
};

// A component of the context after the sync.
struct component_report_t {
  upd_comp_t* handle = nullptr;
  std::string name;
  std::string group;
  uint64_t current_rev = 0;
  uint64_t target_rev = 0;
  // Another revision, or files of the same revision changed: its install
  // script runs.
  bool changed = false;
  // The engine marks it changed, but only its group timestamp moved: the
  // same revision with no file to install or remove. Its new timestamp is
  // recorded; no script runs for it.
  bool restamped = false;
  // Of the new and changed files: transferred whole or packed, made from a
  // transferred patch, or taken from what the repository already held.
  size_t files = 0;
  size_t fetched = 0;
  size_t patched = 0;
  size_t reused = 0;
  size_t removed = 0;
};

class sync_session_t {
 public:
  // A context for the product and the installed components, and the zone
  // list. Throws loader_error.
  sync_session_t(const host_settings_t& settings, const installed_list_t& installed);
  ~sync_session_t();
  sync_session_t(const sync_session_t&) = delete;
  sync_session_t& operator=(const sync_session_t&) = delete;

  // upd_context_sync with the view's callbacks: 1 nothing changed, 3 a
  // component changed, 5 only the set of components changed, else the
  // failure's result code.
  int sync(progress_view_t& view, host_log_t* log);
  // The last-error code that the sync left: UPD_E_NO_NEW_UPDATES when a
  // zone's timestamps said so before it read products.xml.
  int sync_error() const { return sync_error_; }
  // After a sync that read products.xml: the zone lists components for
  // the product.
  bool offers_product() const;

  // The components of the context, counted against the files the zone
  // transferred (zone-relative names). Throws loader_error.
  std::vector<component_report_t> components(const std::set<std::string>& transferred) const;
  // Names of the components the zone no longer offers.
  std::vector<std::string> removed_components() const;

 private:
  const host_settings_t settings_;
  upd_context_t* context_ = nullptr;
  upd_zonelist_t* zones_ = nullptr;
  int sync_error_ = 0;
};

// The loader's two addresses of a zone given on the command line: a
// directory becomes "file://" + its absolute path; "http://HOST:PORT/PATH"
// gives the address "http://HOST:PORT" and the path "PATH", the host read
// after the last "@" of user information as the log's masking reads it.
void split_zone_address(const std::string& zone, std::string& address, std::string& path);
