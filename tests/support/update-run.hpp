// A host of the engine for end-to-end tests: zones built below one folder
// and served by a directory zone, nginx or the fault server, and a context
// with its zone list driven through the loader interface only.
#pragma once

// Header only: it uses the engine, and every test program builds the
// support sources.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "engine/transfers/http-zone.hpp"
#include "engine/repository/repodb.hpp"
#include "support/http-servers.hpp"
#include "tools/zone-builder/zone-builder.hpp"
#include "upd-loader.h"
#include "engine/model/handles.hpp"

namespace test_support {

enum class transport_t { directory, nginx, fault };

inline const char* transport_name(transport_t transport) {
  switch (transport) {
    case transport_t::directory: return "directory";
    case transport_t::nginx: return "nginx";
    case transport_t::fault: return "fault";
  }
  return "?";
}

// The folder below which the zones lie (one subfolder per zone), served by
// the transport. For the web servers a zone is its subfolder's name given as
// the zone's path prefix.
class served_zones_t {
 public:
  // nginx serves with that connection limit per client when it is above 0.
  served_zones_t(transport_t transport, const boost::filesystem::path& root, const boost::filesystem::path& work,
                 int connection_limit = 0)
      : transport_(transport), root_(root) {
    boost::filesystem::create_directories(root);
    boost::filesystem::create_directories(work);
    if (transport == transport_t::nginx) nginx_ = std::make_unique<nginx_server_t>(root, work, 0, connection_limit);
    if (transport == transport_t::fault) fault_ = std::make_unique<fault_server_t>(root, work);
  }

  transport_t transport() const { return transport_; }
  bool is_http() const { return transport_ != transport_t::directory; }
  // Empty when the server runs (or none is needed); else why not.
  std::string failure() const {
    if (nginx_ && !nginx_->running()) return nginx_->failure();
    if (fault_ && !fault_->running()) return fault_->failure();
    return "";
  }
  const boost::filesystem::path& root() const { return root_; }
  // The server's "127.0.0.1:PORT"; empty for directory zones.
  std::string address() const {
    if (nginx_) return nginx_->address();
    return fault_ ? fault_->address() : std::string();
  }

  // Appends the zone of that subfolder to the list; 0 on success.
  int add_to(upd_zonelist_t* list, const std::string& zone) const {
    if (nginx_) return upd_zonelist_add_zone(list, ("http://" + nginx_->address()).c_str(), zone.c_str());
    if (fault_) return upd_zonelist_add_zone(list, ("http://" + fault_->address()).c_str(), zone.c_str());
    return upd_zonelist_add_zone(list, ("file://" + (root_ / zone).string()).c_str(), "");
  }

  // The targets asked for since the last clear ("/zone/12/core/..."), in
  // order; always empty for directory zones.
  std::vector<std::string> requests() const {
    std::vector<std::string> all = all_targets();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
  }
  // The requests for anything but XML documents, sorted.
  std::vector<std::string> file_requests() const {
    std::vector<std::string> out;
    for (const std::string& t : requests())
      if (!boost::algorithm::ends_with(t, ".xml")) out.push_back(t);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The requests whose target starts with "/" + zone + "/".
  size_t requests_to(const std::string& zone) const {
    size_t n = 0;
    for (const std::string& t : requests()) n += boost::algorithm::starts_with(t, "/" + zone + "/") ? 1 : 0;
    return n;
  }
  void clear_requests() { seen_ = all_targets().size(); }
  // Fault rules (see fault-server.py) keyed by target; only the fault
  // server has them.
  void set_rules(const std::string& json) const {
    if (fault_) fault_->set_rules(json);
  }
  // The server itself, or null for another transport.
  const nginx_server_t* nginx() const { return nginx_.get(); }
  const fault_server_t* fault() const { return fault_.get(); }

 private:
  std::vector<std::string> all_targets() const {
    std::vector<std::string> out;
    if (fault_) {
      for (const recorded_request_t& r : fault_->requests()) out.push_back(r.target);
    } else if (nginx_) {
      std::istringstream lines(nginx_->access_log());
      std::string serial, method, target, rest;
      std::string line;
      while (std::getline(lines, line)) {
        std::istringstream fields(line);
        if (fields >> serial >> method >> target) out.push_back(target);
      }
    }
    return out;
  }

  transport_t transport_;
  boost::filesystem::path root_;
  std::unique_ptr<nginx_server_t> nginx_;
  std::unique_ptr<fault_server_t> fault_;
  size_t seen_ = 0;
};

// The files of suite_zone: the tool, a readme and a table stored packed.
inline const std::string k_tool_1 = "tool, first build";
inline const std::string k_tool_2 = "tool, second build with a longer text";
inline const std::string k_readme = "readme of the core";
inline const std::string k_table(4000, 't');

// Version "12" (or another) of product "suite" with component "core" of
// group "base": revision 1, and revision 2 with the tool patched from 1.
inline zone_builder::zone_t suite_zone(uint64_t ts, bool second_revision, const std::string& version = "12") {
  zone_builder::zone_t zone;
  auto& v = zone.add_version(version, std::to_string(ts));
  v.products.push_back({"suite", {"core"}});
  auto& core = v.add_component("core", "base");
  auto& r1 = core.add_revision(1);
  r1.files = {{"common/bin/tool", k_tool_1}, {"common/doc/readme", k_readme}, {"common/data/table", k_table}};
  r1.files[2].packed = true;
  if (second_revision) {
    auto& r2 = core.add_revision(2);
    r2.files = r1.files;
    r2.files[0].content = k_tool_2;
    r2.files[0].patch_from = {1};
  }
  v.groups["base"] = ts;
  return zone;
}

// Version "12" of product "suite" at timestamp 1000 with two components of
// group "base", each in revision 1 with one file: "core" (common/bin/tool
// holding core_tool) and `other` (its file and content).
inline zone_builder::zone_t core_and(const std::string& core_tool, const std::string& other, const std::string& file,
                                     const std::string& content) {
  zone_builder::zone_t zone;
  auto& v = zone.add_version("12", "1000");
  v.products.push_back({"suite", {"core", other}});
  v.add_component("core", "base").add_revision(1).files = {{"common/bin/tool", core_tool}};
  v.add_component(other, "base").add_revision(1).files = {{file, content}};
  v.groups["base"] = 1000;
  return zone;
}

// A component as the host knows it after a run.
struct installed_t {
  std::string name;
  std::string group;
  uint64_t rev = 0;
  uint64_t ts = 0;
};

inline void collect_log_line(void* user_data, int, const char* text, size_t length) {
  static_cast<std::string*>(user_data)->append(text, length).append("\n");
}

// One context and one zone list for product "suite" of group "base", freed
// with the object. The log callback collects every line.
class host_t {
 public:
  explicit host_t(const boost::filesystem::path& repository, int flags = 0, const std::string& version = "12")
      : repository_(repository), ctx_(upd_context_create()), zones_(upd_zonelist_create()) {
    EXPECT_EQ(0, upd_context_set_version(ctx_, version.c_str()));
    EXPECT_EQ(0, upd_context_set_repository(ctx_, repository.c_str(), ""));
    EXPECT_EQ(0, upd_context_add_product(ctx_, "suite", "base"));
    EXPECT_EQ(0, upd_context_set_flags(ctx_, flags));
    const upd_callbacks_t callbacks = {nullptr, collect_log_line, &log_};
    EXPECT_EQ(0, upd_context_set_callbacks(ctx_, &callbacks));
  }
  ~host_t() {
    upd_zonelist_free(zones_);
    upd_context_free(ctx_);
  }
  host_t(const host_t&) = delete;
  host_t& operator=(const host_t&) = delete;

  void add_installed(const std::vector<installed_t>& components) {
    for (const installed_t& c : components) {
      upd_comp_info_t info = {};
      info.name = c.name.c_str();
      info.group = c.group.c_str();
      info.current_rev = c.rev;
      info.old_ts = c.ts;
      EXPECT_EQ(0, upd_context_add_component(ctx_, &info, "suite")) << upd_get_last_error_message();
    }
  }
  void add_zone(const served_zones_t& served, const std::string& zone) {
    EXPECT_EQ(0, served.add_to(zones_, zone)) << upd_get_last_error_message();
  }

  // The first `first` web zones of the list (all of them by default) give up
  // a stalled transfer after this many seconds (a minute by default); the
  // loader has no setting for it.
  void set_stall_seconds(long seconds, size_t first = SIZE_MAX) {
    size_t n = 0;
    for (if_zone_t& zone : *zones_) {
      auto* web = dynamic_cast<http_zone_t*>(&zone);
      if (web != nullptr && n++ < first) web->stall_seconds = seconds;
    }
  }

  // The list's web zones give up a zone document that comes too slowly once
  // this many seconds have passed (a minute by default).
  void set_document_grace_seconds(long seconds) {
    for (if_zone_t& zone : *zones_)
      if (auto* web = dynamic_cast<http_zone_t*>(&zone)) web->document_grace_seconds = seconds;
  }

  int sync() { return remember(upd_context_sync(ctx_, zones_)); }
  // Keeps the last error's message for trace().
  int remember(int result) {
    last_message_ = upd_get_last_error_message();
    return result;
  }

  // The components of the context with the revision and timestamp the host
  // records for each once it has installed them.
  std::vector<installed_t> components() {
    std::vector<installed_t> out;
    for_each_component([&](upd_comp_t* c, const upd_comp_info_t& info) {
      installed_t record;
      record.name = info.name;
      record.group = info.group ? info.group : "";
      record.rev = info.target_rev;
      EXPECT_EQ(0, upd_comp_fix_revision(c, &record.ts));
      out.push_back(record);
    });
    return out;
  }
  std::vector<std::string> component_names() {
    std::vector<std::string> out;
    for_each_component([&](upd_comp_t*, const upd_comp_info_t& info) { out.push_back(info.name); });
    return out;
  }
  // The last error's message and the collected log, for failure output.
  std::string trace() const { return "last error: " + last_message_ + "\n--- log:\n" + log_; }

  const boost::filesystem::path& repository() const { return repository_; }
  upd_context_t* context() { return ctx_; }
  upd_zonelist_t* zones() { return zones_; }
  const std::string& log() const { return log_; }
  bool logged(const std::string& text) const { return log_.find(text) != std::string::npos; }
  void clear_log() { log_.clear(); }

 private:
  template <class F>
  void for_each_component(F&& body) {
    const int n = upd_context_get_component_count(ctx_);
    for (int i = 0; i < n; ++i) {
      upd_comp_t* c = nullptr;
      EXPECT_EQ(0, upd_context_get_component(ctx_, i, &c));
      upd_comp_info_t info = {};
      EXPECT_EQ(0, upd_comp_get_info(c, &info));
      body(c, info);
    }
  }

  boost::filesystem::path repository_;
  upd_context_t* ctx_ = nullptr;
  upd_zonelist_t* zones_ = nullptr;
  std::string log_;
  std::string last_message_;
};

// Installs the zone folder's content into the repository over a directory
// zone and returns what the host then knows.
inline std::vector<installed_t> install_from(const boost::filesystem::path& zone,
                                             const boost::filesystem::path& repository) {
  host_t host(repository);
  EXPECT_EQ(0, upd_zonelist_add_zone(host.zones(), ("file://" + zone.string()).c_str(), ""));
  EXPECT_EQ(3, host.sync()) << host.trace();
  return host.components();
}

// Every entry of {repository}/repodb.xml names a file below the repository
// whose content matches the entry's hash: "" when all do, else what
// differs. A database that does not load or is empty differs too.
inline std::string repodb_mismatches(const boost::filesystem::path& repository) {
  namespace fs = boost::filesystem;
  if (!fs::exists(repository / "repodb.xml")) return "no repodb.xml";
  repodb_t db;
  if (!db.load(repository.string())) return "repodb.xml does not load";
  if (db.by_hash().empty()) return "repodb.xml is empty";
  std::string out;
  for (const auto& entry : db.by_hash()) {
    const fs::path file = repository / entry.second.path;
    if (!fs::is_regular_file(file)) {
      out += "missing " + entry.second.path + "\n";
    } else if (!boost::iequals(zone_builder::file_hash(file), entry.second.current_hash.str())) {
      out += "stored hash differs: " + entry.second.path + "\n";
    } else if (!entry.second.is_lzma && !entry.first.same_ignoring_case(entry.second.current_hash)) {
      out += "plain file under another hash: " + entry.second.path + "\n";
    }
  }
  return out;
}

}  // namespace test_support
