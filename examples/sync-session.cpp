/*
 * Drives one sync through the loader's C interface and turns what the loader holds afterwards into
 * reports. The constructor builds the context and the zone list and the destructor frees both;
 * sync runs on them, and the report methods read the context it leaves, so they belong after it.
 * Status calls mostly go through check_loader, which throws a loader_error whose text comes from
 * loader_reason. To tell how files came, components feeds the files to install into a
 * file_sources_t and matches them with the names of the transferred files.
 */
#include "sync-session.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <boost/filesystem.hpp>

#include "common/logger.hpp"
#include "progress-view.hpp"

namespace fs = boost::filesystem;

namespace {

// The pointers are the loader's own records, and nothing here frees them. A negative count signals
// failure; an empty list gives an empty vector.
std::vector<const upd_finfo_t*> files_of(const upd_flist_t* list) {
  std::vector<const upd_finfo_t*> files;
  const int count = upd_flist_count(list);
  if (count < 0) throw loader_error("upd_flist_count", upd_get_last_error_code());
  for (int i = 0; i < count; ++i) {
    const upd_finfo_t* file = nullptr;
    check_loader(upd_flist_get(list, static_cast<unsigned>(i), &file), "upd_flist_get");
    files.push_back(file);
  }
  return files;
}

std::string name_of(const upd_finfo_t* file) {
  const char* name = nullptr;
  check_loader(upd_finfo_get_name(file, &name), "upd_finfo_get_name");
  return name;
}

// How a file of a component's revision came, the best that the zone's
// transfers tell: fetched whole or packed, made from a patch, or (nothing
// transferred for it) taken from the repository.
enum class source_t { reused, patched, fetched };

// The files of every reported component under the ends that a transferred
// name may have for them: the zone names a revision file
// "{version}/{component}/{revision}/{name}" (a common file without the
// revision), its packed form adds ".lzma", a patch ".BASE.patch" and maybe
// ".lzma". One pass over the transferred names finds each file's source.
class file_sources_t {
 public:
  // files is the total over all components, so neither vector has to grow while add runs.
  explicit file_sources_t(size_t files) {
    keys_.reserve(2 * files);
    sources_.reserve(files);
  }

  // The next file; its index counts from 0.
  void add(const std::string& component, uint64_t revision, const std::string& name) {
    // Keys 2k and 2k+1 belong to file k. For a.dll of core at revision 12 they are
    // "/core/12/a.dll" and "/core/a.dll"; the leading slash makes the component match as a whole
    // path segment.
    keys_.push_back("/" + component + "/" + std::to_string(revision) + "/" + name);
    keys_.push_back("/" + component + "/" + name);
    sources_.push_back(source_t::reused);
  }

  // Runs after the last add: by_key_ holds views into the strings of keys_, and a later push_back
  // could move those strings and leave the views dangling.
  void count(const std::set<std::string>& transferred) {
    by_key_.reserve(keys_.size());
    // Halving the key's index gives its file: keys 6 and 7 both lead to file 3.
    for (size_t i = 0; i < keys_.size(); ++i) by_key_.emplace(keys_[i], i / 2);
    std::string remote;
    for (const std::string& t : transferred) {
      remote = "/" + t;
      const std::string_view all(remote);
      // A key starts at a "/" of the name and leaves the rest as its end.
      for (size_t slash = all.find('/'); slash != std::string_view::npos; slash = all.find('/', slash + 1)) {
        // Each slash gives one candidate end. "/7/core/12/a.dll.lzma" is tried whole, then as
        // "/core/12/a.dll.lzma", which without its last five characters is the key of a.dll.
        const std::string_view tail = all.substr(slash);
        mark(tail, source_t::fetched);
        if (ends_with(tail, ".lzma")) mark(tail.substr(0, tail.size() - 5), source_t::fetched);
        const size_t patch = tail.rfind(".patch");
        if (patch == std::string_view::npos) continue;
        // File names may hold dots themselves, so the end is cut at each dot up to ".patch".
        // "/core/12/a.dll.5.patch" gives "/core/12/a", "/core/12/a.dll" and "/core/12/a.dll.5";
        // the second is the key, the others normally match nothing.
        for (size_t dot = tail.find('.'); dot != std::string_view::npos && dot <= patch; dot = tail.find('.', dot + 1))
          mark(tail.substr(0, dot), source_t::patched);
      }
    }
  }

  source_t source(size_t file) const { return sources_[file]; }

 private:
  static bool ends_with(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
  }

  // Several files may share a key, so all matches are marked. A source only rises, in the enum's
  // order reused, patched, fetched, so the order of the transferred names does not matter: a file
  // with both a patch and a full transfer ends as fetched.
  void mark(std::string_view key, source_t source) {
    const auto found = by_key_.equal_range(key);
    for (auto it = found.first; it != found.second; ++it) {
      source_t& s = sources_[it->second];
      if (s < source) s = source;
    }
  }

  std::vector<std::string> keys_;
  std::vector<source_t> sources_;
  std::unordered_multimap<std::string_view, size_t> by_key_;
};

}  // namespace

// Splits a diagnostic text into lines, sorts the known tags into fixed slots and joins these with
// ": ". A null message counts as an empty one, and text without the throw marker is returned
// unchanged.
std::string loader_reason(const char* message) {
  const std::string text = message != nullptr ? message : "";
  // A diagnostic text: a "FILE(LINE): Throw in function ..." line, the
  // type, what(), and one "[TAG] = VALUE" line per tagged value.
  if (text.find(": Throw in function ") == std::string::npos) return text;
  // The reason in the engine's own order: the descriptions, the path, the
  // XML parser's text, the system's text of an errno.
  static const char* const reason_tags[] = {"[common::tag_error_desc_c_*]", "[common::tag_error_desc_*]",
                                            "[common::tag_path_*]", "[common::tag_xml_desc_*]",
                                            "[common::tag_errno_code_*]"};
  // parts runs parallel to reason_tags, so the joined order is that of the table whatever the
  // order of the lines. values collects the tags the table does not know, as a fallback.
  std::string parts[5], what, values;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t mark = line.find("] = ");
    if (!line.empty() && line[0] == '[' && mark != std::string::npos) {
      // The tag keeps its closing bracket, as the table spells it; the value starts after the four
      // characters "] = ".
      const std::string tag = line.substr(0, mark + 1), value = line.substr(mark + 4);
      size_t i = 0;
      while (i < 5 && tag != reason_tags[i]) ++i;
      // Slot 4 holds an errno number, which is replaced by the system's text for it. A tag that
      // occurs twice keeps its last value.
      if (i < 5) parts[i] = i == 4 ? std::strerror(std::atoi(value.c_str())) : value;
      else values += (values.empty() ? "" : "; ") + value;
    } else if (line.compare(0, 22, "std::exception::what: ") == 0) {
      what = line.substr(22);
    }
  }
  std::string reason;
  for (size_t i = 0; i < 5; ++i) {
    // A description often carries the system's text already.
    if (parts[i].empty() || (i == 4 && reason.find(parts[i]) != std::string::npos)) continue;
    // A description "cannot open", a path "/tmp/a" and errno 13 on Linux become "cannot open:
    // /tmp/a: Permission denied".
    reason += (reason.empty() ? "" : ": ") + parts[i];
  }
  if (!reason.empty()) return reason;
  // A bare "std::exception" is only the default text and says nothing, so the values of unknown
  // tags are preferred to it.
  if (!what.empty() && what != "std::exception") return what;
  return values.empty() ? "unknown error" : values;
}

loader_error::loader_error(const std::string& call, int result)
    : std::runtime_error(call + " failed with code " + std::to_string(result) + ": " +
                         loader_reason(upd_get_last_error_message())),
      code(result) {}

void check_loader(int result, const char* call) {
  if (result != 0) throw loader_error(call, result);
}

void split_zone_address(const std::string& zone, std::string& address, std::string& path) {
  path.clear();
  if (zone.compare(0, 7, "http://") == 0) {
    // A password may hold "/": the path starts after the host.
    const size_t slash = zone.find('/', common::address_parts(zone).host);
    // Without a slash the position is npos, and substr then takes the whole zone as the address.
    address = zone.substr(0, slash);
    if (slash != std::string::npos) path = zone.substr(slash + 1);
  } else if (zone.find("://") != std::string::npos) {
    // file:// as it is; any other scheme is the loader's to refuse.
    address = zone;
  } else {
    // Normalizing works on the text alone: "." and ".." are folded without a look at the disk.
    address = "file://" + fs::absolute(zone).lexically_normal().string();
  }
}

sync_session_t::sync_session_t(const host_settings_t& settings, const installed_list_t& installed)
    : settings_(settings) {
  context_ = upd_context_create();
  zones_ = upd_zonelist_create();
  if (context_ == nullptr || zones_ == nullptr) {
    // Read before the frees, which are loader calls themselves and might replace the code.
    const int code = upd_get_last_error_code();
    upd_context_free(context_);
    upd_zonelist_free(zones_);
    throw loader_error("upd_context_create", code);
  }
  // The destructor does not run for an object whose constructor throws, so both handles are freed
  // here before the error goes on.
  try {
    check_loader(upd_context_set_version(context_, settings.version.c_str()), "upd_context_set_version");
    check_loader(upd_context_set_repository(context_, settings.repository.c_str(), ""), "upd_context_set_repository");
    check_loader(upd_context_set_alternate_root(context_, settings.placing_dir.c_str()),
                 "upd_context_set_alternate_root");
    check_loader(upd_context_add_product(context_, settings.product.c_str(), settings.group.c_str()),
                 "upd_context_add_product");
    for (const installed_component_t& c : installed) {
      // Zeroed first, so the fields not set below reach the loader as 0 or null.
      upd_comp_info_t info = {};
      info.name = c.name.c_str();
      info.group = c.group.c_str();
      info.current_rev = c.revision;
      info.old_ts = c.timestamp;
      check_loader(upd_context_add_component(context_, &info, settings.product.c_str()), "upd_context_add_component");
    }
    for (const std::string& zone : settings.zones) {
      std::string address, path;
      split_zone_address(zone, address, path);
      // Checked by hand rather than with check_loader, so that the error can name the zone;
      // address_for_log is applied because an address may carry a password.
      if (upd_zonelist_add_zone(zones_, address.c_str(), path.c_str()) != 0) {
        throw loader_error("upd_zonelist_add_zone " + common::address_for_log(zone), upd_get_last_error_code());
      }
    }
  } catch (...) {
    upd_zonelist_free(zones_);
    upd_context_free(context_);
    throw;
  }
}

sync_session_t::~sync_session_t() {
  upd_zonelist_free(zones_);
  upd_context_free(context_);
}

int sync_session_t::sync(progress_view_t& view, host_log_t* log) {
  const upd_callbacks_t callbacks = view.callbacks(log);
  check_loader(upd_context_set_callbacks(context_, &callbacks), "upd_context_set_callbacks");
  // The result is returned, not checked: here nonzero codes such as 1, 3 and 5 are regular
  // outcomes.
  const int result = upd_context_sync(context_, zones_);
  // Taken directly after the sync, before another loader call can replace it.
  sync_error_ = upd_get_last_error_code();
  view.finish();
  return result;
}

// False both when the context does not know the product and when its set of names is null or
// empty. The count carries no error of its own, so the last-error code is asked.
bool sync_session_t::offers_product() const {
  const int count = upd_context_get_product_count(context_);
  if (upd_get_last_error_code() != 0) throw loader_error("upd_context_get_product_count", count);
  for (int i = 0; i < count; ++i) {
    upd_product_t* product = nullptr;
    check_loader(upd_context_get_product(context_, i, &product), "upd_context_get_product");
    upd_product_info_t info = {};
    check_loader(upd_product_get_info(product, &info), "upd_product_get_info");
    if (info.name == nullptr || settings_.product != info.name) continue;
    // The engine's own set: what products.xml lists for the product.
    const auto* names = static_cast<const std::set<std::string>*>(info.zone_names);
    return names != nullptr && !names->empty();
  }
  return false;
}

// Works in two passes, since sources can be matched only once the files of all components are
// known: the first fills the reports and collects the files, the second counts how each file came.
std::vector<component_report_t> sync_session_t::components(const std::set<std::string>& transferred) const {
  std::vector<component_report_t> reports;
  const int count = upd_context_get_component_count(context_);
  if (upd_get_last_error_code() != 0) throw loader_error("upd_context_get_component_count", count);
  reports.reserve(static_cast<size_t>(count));
  // The new and changed files of every component, in report order.
  std::vector<std::vector<const upd_finfo_t*>> lists;
  lists.reserve(reports.capacity());
  size_t files = 0;
  for (int i = 0; i < count; ++i) {
    component_report_t r;
    check_loader(upd_context_get_component(context_, i, &r.handle), "upd_context_get_component");
    upd_comp_info_t info = {};
    check_loader(upd_comp_get_info(r.handle, &info), "upd_comp_get_info");
    int changed = 0;
    check_loader(upd_comp_is_changed(r.handle, &changed), "upd_comp_is_changed");
    r.name = info.name != nullptr ? info.name : "";
    r.group = info.group != nullptr ? info.group : "";
    r.current_rev = info.current_rev;
    r.target_rev = info.target_rev;
    // A differing revision counts as changed even where the loader's flag is not set.
    r.changed = changed != 0 || info.current_rev != info.target_rev;
    std::vector<const upd_finfo_t*> installing = files_of(info.new_files);
    const std::vector<const upd_finfo_t*> changed_files = files_of(info.changed_files);
    installing.insert(installing.end(), changed_files.begin(), changed_files.end());
    r.files = installing.size();
    r.removed = files_of(info.removed_files).size();
    // A newer group timestamp has the engine refresh the current revision
    // and fetch its script pieces again, which marks it changed.
    r.restamped = r.changed && info.current_rev != 0 && info.current_rev == info.target_rev && r.files == 0 &&
                  r.removed == 0;
    if (r.restamped) r.changed = false;
    // Added up before the move below, which leaves installing without its files.
    files += installing.size();
    lists.push_back(std::move(installing));
    reports.push_back(r);
  }
  file_sources_t sources(files);
  for (size_t i = 0; i < reports.size(); ++i) {
    // Files are keyed under the target revision, the one the sync brings in.
    for (const upd_finfo_t* file : lists[i]) sources.add(reports[i].name, reports[i].target_rev, name_of(file));
  }
  sources.count(transferred);
  // Runs on across the components in the order of the add calls: with 2 and 3 files, the second
  // component reads indexes 2 to 4. Changing the order of reports between the two loops would
  // credit files to the wrong component.
  size_t file = 0;
  for (component_report_t& r : reports) {
    for (size_t k = 0; k < r.files; ++k, ++file) {
      // Each file raises exactly one counter, so fetched, patched and reused add up to files.
      switch (sources.source(file)) {
        case source_t::fetched: ++r.fetched; break;
        case source_t::patched: ++r.patched; break;
        case source_t::reused: ++r.reused; break;
      }
    }
  }
  return reports;
}

std::vector<std::string> sync_session_t::removed_components() const {
  std::vector<std::string> names;
  const int count = upd_context_get_removed_component_count(context_);
  if (upd_get_last_error_code() != 0) throw loader_error("upd_context_get_removed_component_count", count);
  for (int i = 0; i < count; ++i) {
    upd_comp_t* component = nullptr;
    check_loader(upd_context_get_removed_component(context_, i, &component), "upd_context_get_removed_component");
    upd_comp_info_t info = {};
    check_loader(upd_comp_get_info(component, &info), "upd_comp_get_info");
    // A component without a name still gets an entry, an empty one, so the list's length equals
    // the loader's count.
    names.push_back(info.name != nullptr ? info.name : "");
  }
  return names;
}
