/*
 * Creates and copies component records and builds repository paths. A copied record first takes
 * over the source's lists, then repoint moves its pending pointers from the source's lists to its
 * own. The path functions build on one another, from root to version, component and revision, so a
 * change to one folder level reaches all paths below it.
 */
#include "components.hpp"

#include <functional>
#include <utility>

#include "zone-xml/products_xml.hpp"

namespace {

// Every file list of a component, the lists pending entries may lead into.
file_list_t upd_comp_fields_t::* const k_file_lists[] = {
    &upd_comp_fields_t::common_files,       &upd_comp_fields_t::all_files,
    &upd_comp_fields_t::new_files,          &upd_comp_fields_t::changed_files,
    &upd_comp_fields_t::removed_files,      &upd_comp_fields_t::scripts,
    &upd_comp_fields_t::exist_files,        &upd_comp_fields_t::miss_files,
    &upd_comp_fields_t::new_scripts,        &upd_comp_fields_t::changed_scripts,
    &upd_comp_fields_t::local_common_files, &upd_comp_fields_t::local_files,
    &upd_comp_fields_t::zone_common_files,  &upd_comp_fields_t::zone_files,
};

// The entries of `to` at the positions that `from_entries` hold in the lists
// of `from`; entries outside those lists are dropped.
std::vector<file_info_t*> repoint(const std::vector<file_info_t*>& from_entries, const upd_comp_fields_t& from,
                                  upd_comp_fields_t& to) {
  // std::less orders pointers into different arrays consistently, which the built-in < does not
  // promise.
  const std::less<const file_info_t*> before;
  std::vector<file_info_t*> result;
  result.reserve(from_entries.size());
  for (const file_info_t* entry : from_entries) {
    // A file list added to the record must also be in k_file_lists, or pending entries leading
    // into it are dropped from copies.
    for (auto list : k_file_lists) {
      const file_list_t& source = from.*list;
      if (source.empty() || before(entry, source.data()) || !before(entry, source.data() + source.size())) {
        continue;
      }
      // An entry at source.data() + 2 becomes the address of element 2 in the same list of the
      // target. That list must already be as long as the source's, as nothing here checks the
      // index.
      result.push_back(&(to.*list)[static_cast<size_t>(entry - source.data())]);
      break;
    }
  }
  return result;
}

}  // namespace

// The base copy must come first: it fills the lists that repoint indexes. It also copies the
// pending pointers unchanged, still leading into other, until the body replaces them.
upd_comp_t::upd_comp_t(const upd_comp_t& other) : upd_comp_fields_t(other) {
  pending_files = repoint(other.pending_files, other, *this);
  pending_common_files = repoint(other.pending_common_files, other, *this);
}

upd_comp_t& upd_comp_t::operator=(const upd_comp_t& other) {
  // Copy first: a failure part-way leaves this record as it was.
  if (this != &other) *this = upd_comp_t(other);
  // The temporary is an rvalue, so the assignment above picks the move operator and does not call
  // itself.
  return *this;
}

std::vector<upd_comp_t> make_components(std::vector<zone_component_t>&& declared) {
  std::vector<upd_comp_t> list;
  list.reserve(declared.size());
  for (zone_component_t& d : declared) {
    // Fields not set below keep their defaults, so a new record has current_rev 0 and target_rev
    // 0.
    upd_comp_t c;
    c.name = std::move(d.name);
    c.priority = d.priority;
    c.group = std::move(d.group);
    list.push_back(std::move(c));
  }
  return list;
}

namespace repo_layout {

// Separators are not merged: "repo/" and "x" give "repo//x".
std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

std::string versions_xml(const std::string& root) { return join(root, "versions.xml"); }

std::string version_dir(const std::string& root, const std::string& version) { return join(root, version); }

std::string component_dir(const std::string& root, const std::string& version, const std::string& c) {
  return join(version_dir(root, version), c);
}

std::string revisions_xml(const std::string& root, const std::string& version, const std::string& c) {
  return join(component_dir(root, version, c), "revisions.xml");
}

std::string revision_dir(const std::string& root, const std::string& version, const std::string& c,
                         uint64_t r) {
  return join(component_dir(root, version, c), std::to_string(r));
}

std::string revision_xml(const std::string& root, const std::string& version, const std::string& c,
                         uint64_t r) {
  return join(revision_dir(root, version, c, r), "revision.xml");
}

std::string new_revisions_xml(const std::string& root, const std::string& version, const std::string& c,
                              uint64_t ts) {
  return join(component_dir(root, version, c), std::to_string(ts) + ".xml");
}

std::string new_revision_xml(const std::string& root, const std::string& version, const std::string& c,
                             uint64_t r, uint64_t ts) {
  // With root "repo", version "v", component "c", r 7 and ts 42 this gives "repo/v/c/7/42.xml",
  // beside that revision's revision.xml and not over it.
  return join(revision_dir(root, version, c, r), std::to_string(ts) + ".xml");
}

}  // namespace repo_layout
