// vtupd-example-host: a small host of the update engine. It brings a local
// repository in step with the first zone that serves it, shows the progress,
// prints what changed, and installs each changed component into a target
// directory by running the component's merged install script.
//
//   vtupd-example-host --repo DIR --version VERSION --product NAME --group GROUP
//                      --target DIR [--state FILE] [--log FILE] ZONE...
//
// The group is required: products.xml gives the product none of its own, and
// the loader tells a component's group only after a sync, too late for the
// timestamps of the first one.
//
// Exit code 0: installed, or no new updates; 1: the sync or a script failed,
// or the zone offers no such product; 2: a bad command line.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem.hpp>

#include "common/logger.hpp"
#include "common/own-files.hpp"
#include "common/temp-names.hpp"
#include "host-log.hpp"
#include "install-script.hpp"
#include "installed-state.hpp"
#include "progress-view.hpp"
#include "sync-session.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_usage[] =
    "usage: vtupd-example-host --repo DIR --version VERSION --product NAME --group GROUP\n"
    "                          --target DIR [--state FILE] [--log FILE] ZONE...\n"
    "  syncs the repository DIR with the first ZONE that serves VERSION of the product\n"
    "  (a directory, file://DIR or http://HOST[:PORT][/PATH]), then runs the install\n"
    "  script of every changed component, which installs its files into the target.\n"
    "  --group  the group of the product's components in the zone's products.xml\n"
    "           (required: its timestamp is how the engine sees a newer revision)\n"
    "  --state  what is installed in the target (default: TARGET.installed)\n"
    "  --log    append the engine's and the scripts' log lines to this file\n";

struct options_t {
  host_settings_t settings;
  std::string target;
  std::string state;
  std::string log;
};

// "" when the command line is complete, else what is wrong with it.
std::string parse(int argc, char** argv, options_t& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string* value = nullptr;
    if (arg == "--repo") value = &o.settings.repository;
    else if (arg == "--version") value = &o.settings.version;
    else if (arg == "--product") value = &o.settings.product;
    else if (arg == "--group") value = &o.settings.group;
    else if (arg == "--target") value = &o.target;
    else if (arg == "--state") value = &o.state;
    else if (arg == "--log") value = &o.log;
    else if (arg.compare(0, 1, "-") == 0) return "unknown option " + arg;
    else o.settings.zones.push_back(arg);
    if (value != nullptr) {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') return "option " + arg + " needs a value";
      *value = argv[++i];
    }
  }
  const std::pair<const std::string*, const char*> required[] = {
      {&o.settings.repository, "--repo"}, {&o.settings.version, "--version"}, {&o.settings.product, "--product"},
      {&o.settings.group, "--group"},     {&o.target, "--target"}};
  for (const auto& r : required) {
    if (r.first->empty()) return std::string("missing ") + r.second;
  }
  if (o.settings.zones.empty()) return "no zone given";
  for (const std::string& zone : o.settings.zones) {
    const size_t scheme_end = zone.find("://");
    if (scheme_end == std::string::npos) continue;
    const std::string scheme = zone.substr(0, scheme_end + 3);
    if (boost::iequals(scheme, "http://") || boost::iequals(scheme, "file://")) continue;
    return "zone " + common::address_for_log(zone) + ": " + scheme +
           " is not supported (a zone is http://HOST[:PORT][/PATH], file://DIR or a directory)";
  }
  return "";
}

// A zone given as a directory must hold a zone; the engine would only report
// the copy of versions.xml that failed.
void check_zone_directories(const std::vector<std::string>& zones) {
  for (const std::string& zone : zones) {
    std::string address, path;
    split_zone_address(zone, address, path);
    if (address.compare(0, 7, "file://") != 0) continue;
    const fs::path directory = address.substr(7);
    boost::system::error_code ec;
    const std::string shown = zone.find("://") != std::string::npos ? common::address_for_log(zone) : zone;
    if (!fs::is_directory(directory, ec)) throw std::runtime_error("no zone at " + shown + ": not a directory");
    if (!fs::is_regular_file(directory / "versions.xml", ec)) {
      throw std::runtime_error("no zone at " + shown + ": it has no versions.xml");
    }
  }
}

// What write_installed needs, tried before anything is installed: a run
// must not install files that it then cannot record.
void check_state_writable(const std::string& state_file) {
  const common::named_file_t probe = open_state_temp(state_file);
  if (probe.fd < 0) {
    // A refusal names the file and the reason already.
    if (probe.refused || probe.error == 0) throw std::runtime_error(probe.failure);
    throw std::runtime_error("cannot write the state file " + state_file + ": " + std::strerror(probe.error));
  }
  close(probe.fd);
  std::remove((state_file + ".new").c_str());
}

// A folder for the files the engine places for the scripts: beside the
// target, so that installing one is a rename, and removed at the end. Its
// run holds a lock on it: a folder that a stopped run left is unlocked, and
// the next run removes it.
class placing_dir_t {
 public:
  explicit placing_dir_t(const fs::path& target) {
    const fs::path folder = target.parent_path();
    const std::string prefix = "." + target.filename().string() + ".placing-";
    remove_left_behind(folder, prefix);
    // Another run's clean-up may take a new folder before its lock is
    // held: then the name no longer leads to the locked folder.
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
      fs::path made;
      if (const int err = common::try_make_private_folder(folder / (prefix + "XXXXXX"), made)) {
        throw std::runtime_error("cannot create a folder beside " + target.string() + ": " + std::strerror(err));
      }
      const std::string pattern = made.string();
      const int fd = lock(pattern);
      struct stat by_name = {}, held = {};
      if (fd >= 0 && stat(pattern.c_str(), &by_name) == 0 && fstat(fd, &held) == 0 &&
          by_name.st_dev == held.st_dev && by_name.st_ino == held.st_ino) {
        fd_ = fd;
        path_ = pattern;
      } else if (fd >= 0) {
        close(fd);
      }
    }
    if (fd_ < 0) throw std::runtime_error("cannot hold a folder beside " + target.string());
  }
  ~placing_dir_t() {
    boost::system::error_code ec;
    fs::remove_all(path_, ec);
    close(fd_);
  }
  std::string str() const { return path_.string(); }

 private:
  // The folder's descriptor with the lock held, or -1.
  static int lock(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  static void remove_left_behind(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    boost::system::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0) found.push_back(it->path());
    }
    for (const fs::path& path : found) {
      const int fd = lock(path.string());
      if (fd < 0) continue;
      fs::remove_all(path, ec);
      close(fd);
    }
  }

  fs::path path_;
  int fd_ = -1;
};

// The proxy that the transfer library takes from the environment for an
// http:// zone, as a note for a failure of that zone; "" when none applies.
std::string proxy_note(const std::string& zone) {
  if (!boost::istarts_with(zone, "http://")) return "";
  const common::address_parts_t parts = common::address_parts(zone);
  std::string host = zone.substr(parts.host, parts.path - parts.host);
  host = host.compare(0, 1, "[") == 0 ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
  for (const char* variable : {"no_proxy", "NO_PROXY"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string list = value;
    for (char& c : list) c = c == ',' ? ' ' : c;
    std::istringstream entries(list);
    for (std::string entry; entries >> entry;) {
      if (entry[0] == '.') entry.erase(0, 1);
      if (entry == "*" || boost::iequals(host, entry) || boost::iends_with(host, "." + entry)) return "";
    }
    break;
  }
  // Only the lower-case name for http://, as the library reads it.
  for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') {
      return std::string(" (through the proxy ") + common::address_for_log(value) + " from " + variable + ")";
    }
  }
  return "";
}

// What failed at a zone: the document or address it was fetching where the
// failure is about it, and the reason.
std::string zone_failure(const zone_attempt_t& attempt) {
  std::string text = attempt.reason.empty() ? "unknown error" : attempt.reason;
  if (!attempt.about_document) return text;
  if (!attempt.document.empty()) text = common::address_for_log(attempt.document) + ": " + text;
  if (attempt.reason.find("invalid or not existing signature") != std::string::npos) {
    text += " (the zone may be signed with another key than this program's)";
  }
  if (!attempt.redirect.empty()) {
    text += " (the server redirected to " + attempt.redirect +
            "; a zone redirects only with 204 and an X-Vantu-Location header)";
  }
  return text + proxy_note(attempt.zone);
}

// The failure of a sync: one line; with several zones tried, a line of its
// own for each zone's reason.
void print_sync_failure(int code, const std::vector<zone_attempt_t>& tried) {
  const std::string reason = loader_reason(upd_get_last_error_message());
  std::vector<zone_attempt_t> attempts = tried;
  // The zone loop passes the last zone's failure on: the loader's error.
  if (!attempts.empty() && attempts.back().reason.empty()) {
    attempts.back().reason = reason;
    for (int kind : {UPD_E_HTTP, UPD_E_WRONG_SIGN, UPD_E_WRONG_HASH, UPD_E_LZMA, UPD_E_XML}) {
      if (code == kind) attempts.back().about_document = true;
    }
  }
  std::fprintf(stderr, "vtupd-example-host: sync failed with code %d: ", code);
  if (attempts.size() < 2) {
    std::fprintf(stderr, "%s\n", attempts.empty() ? reason.c_str() : zone_failure(attempts.back()).c_str());
    return;
  }
  std::fprintf(stderr, "no zone served the update\n");
  for (const zone_attempt_t& attempt : attempts) {
    std::fprintf(stderr, "  zone %s: %s\n", attempt.zone.c_str(), zone_failure(attempt).c_str());
  }
}

void print_report(const component_report_t& c) {
  std::printf("  %s  ", c.name.c_str());
  if (!c.changed) {
    std::printf("revision %llu, current\n", static_cast<unsigned long long>(c.target_rev));
    return;
  }
  if (c.current_rev == 0) {
    std::printf("new, revision %llu", static_cast<unsigned long long>(c.target_rev));
  } else {
    std::printf("revision %llu -> %llu", static_cast<unsigned long long>(c.current_rev),
                static_cast<unsigned long long>(c.target_rev));
  }
  std::printf(": %zu file(s) to install (%zu fetched, %zu patched, %zu reused), %zu to remove\n", c.files, c.fetched,
              c.patched, c.reused, c.removed);
}

// Runs the install script of every changed component with the script
// host's records, built from the engine's results, and records in the list
// what is installed now. False when a script failed; that component stays
// as the list had it, so the next run installs it again.
bool install_components(const host_settings_t& settings, const fs::path& target_dir,
                        const std::vector<component_report_t>& components, host_log_t* log,
                        installed_list_t& installed) {
  cfg_t cfg;
  cfg.version = settings.version;
  cfg_product_t installed_product;
  installed_product.name = settings.product;
  installed_product.path = target_dir.string();
  cfg.products.push_back(installed_product);
  std::vector<component_t> records(components.size());
  product_t product;
  product.name = settings.product;
  std::vector<std::string> updated;
  for (size_t i = 0; i < components.size(); ++i) {
    records[i].name = components[i].name;
    records[i].path = target_dir.string();
    records[i].current_rev = components[i].current_rev;
    records[i].target_rev = components[i].target_rev;
    records[i].engine_comp = components[i].handle;
    product.components.push_back(&records[i]);
    if (components[i].changed) updated.push_back(components[i].name);
  }

  const run_tables_t tables(&product, updated);

  bool ok = true;
  int current = 0;
  for (size_t i = 0; i < components.size(); ++i) {
    const component_report_t& c = components[i];
    if (c.changed) {
      ++current;
      std::printf("install script of %s (%d of %zu)\n", c.name.c_str(), current, updated.size());
      std::fflush(stdout);
      const script_outcome_t outcome =
          run_install_script(cfg, product, records[i], tables, static_cast<int>(updated.size()), current,
                             settings.repository, log);
      if (!outcome.ok) {
        std::fprintf(stderr, "install script of %s failed: %s\n", c.name.c_str(), outcome.failure.c_str());
        ok = false;
        continue;
      }
      if (outcome.need_reboot) std::printf("%s asks for a restart\n", c.name.c_str());
    }
    // Installed, re-stamped or current: the engine's new group timestamp
    // becomes the installed one, and the list says so for the next run.
    installed_component_t done;
    done.name = c.name;
    done.group = c.group;
    done.revision = c.target_rev;
    check_loader(upd_comp_fix_revision(c.handle, &done.timestamp), "upd_comp_fix_revision");
    set_installed(installed, done);
    if (c.changed) {
      std::printf("%s: revision %llu installed\n", c.name.c_str(), static_cast<unsigned long long>(c.target_rev));
    }
    // A run stopped later keeps the log of every component it finished.
    if (log != nullptr) log->flush();
  }
  return ok;
}

int run(const options_t& o) {
  const fs::path target = fs::absolute(o.target).lexically_normal();
  const fs::path target_dir = target.filename() == "." ? target.parent_path() : target;
  fs::create_directories(target_dir);
  fs::create_directories(o.settings.repository);
  const std::string state_file = o.state.empty() ? target_dir.string() + ".installed" : o.state;
  std::unique_ptr<host_log_t> log;
  if (!o.log.empty()) log.reset(new host_log_t(o.log));

  installed_list_t installed = read_installed(state_file);
  check_state_writable(state_file);
  check_zone_directories(o.settings.zones);
  const placing_dir_t placing(target_dir);
  host_settings_t settings = o.settings;
  settings.placing_dir = placing.str();
  sync_session_t session(settings, installed);

  progress_view_t view(isatty(STDOUT_FILENO) != 0);
  view.set_zones(o.settings.zones);
  const int result = session.sync(view, log.get());
  view.print_summary();
  if (result != 1 && result != 3 && result != 5) {
    print_sync_failure(result, view.attempts());
    return 1;
  }
  // A product that versions.xml does not carry is only dropped from the run.
  if (session.sync_error() == UPD_OK && !session.offers_product()) {
    std::fprintf(stderr, "vtupd-example-host: the zone offers no product \"%s\" in version %s\n",
                 o.settings.product.c_str(), o.settings.version.c_str());
    return 1;
  }
  if (result == 1) {
    std::printf("no new updates\n");
    return 0;
  }

  const std::vector<component_report_t> components = session.components(view.transferred());
  const std::vector<std::string> removed = session.removed_components();
  size_t restamped = 0;
  for (const component_report_t& c : components) restamped += c.restamped ? 1 : 0;
  if (restamped < components.size() || !removed.empty()) {
    std::printf(result == 3 ? "changed:\n" : "the set of components changed:\n");
    for (const component_report_t& c : components) {
      if (!c.restamped) print_report(c);
    }
    for (const std::string& name : removed) std::printf("  %s  no longer offered\n", name.c_str());
  }
  if (restamped != 0) {
    std::printf("%zu component(s) unchanged but for the new timestamp, recorded without a script run\n", restamped);
  }

  const bool installed_all = install_components(settings, target_dir, components, log.get(), installed);
  for (const std::string& name : removed) erase_installed(installed, name);
  write_installed(state_file, installed);
  return installed_all ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  options_t options;
  if (argc > 1 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::cout << k_usage;
    return 0;
  }
  const std::string wrong = parse(argc, argv, options);
  if (!wrong.empty()) {
    std::cerr << "vtupd-example-host: " << wrong << "\n" << k_usage;
    return 2;
  }
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vtupd-example-host: %s\n", e.what());
    return 1;
  }
}
