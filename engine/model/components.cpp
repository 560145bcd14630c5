#include "engine/model/components.hpp"

#include <algorithm>
#include <functional>
#include <utility>

#include "engine/zone-xml/products_xml.hpp"

namespace {

#define UPD_COMP_RECORDS_ENTRY(name) &upd_comp_fields_t::name,
#define UPD_COMP_SKIP(name)
file_list_t upd_comp_fields_t::* const k_record_lists[] = {
    UPD_COMP_FILE_LISTS(UPD_COMP_RECORDS_ENTRY, UPD_COMP_SKIP)};
#define UPD_COMP_REFS_ENTRY(name) &upd_comp_fields_t::name,
file_refs_t upd_comp_fields_t::* const k_ref_lists[] = {UPD_COMP_FILE_LISTS(UPD_COMP_SKIP, UPD_COMP_REFS_ENTRY)};
#undef UPD_COMP_RECORDS_ENTRY
#undef UPD_COMP_REFS_ENTRY
#undef UPD_COMP_SKIP

bool holds(const file_list_t& records, const file_info_t* entry) {
  const std::less<const file_info_t*> before;
  return !records.empty() && !before(entry, records.data()) && before(entry, records.data() + records.size());
}

// The records of `to` at the positions that the entries hold in the record
// lists of `from`; entries outside those lists are dropped.
void repoint(std::vector<file_info_t*>& entries, const upd_comp_fields_t& from, upd_comp_fields_t& to) {
  size_t kept = 0;
  for (file_info_t* entry : entries) {
    for (auto list : k_record_lists) {
      const file_list_t& source = from.*list;
      if (!holds(source, entry)) continue;
      entries[kept++] = &(to.*list)[static_cast<size_t>(entry - source.data())];
      break;
    }
  }
  entries.resize(kept);
}

void drop_entries_into(std::vector<file_info_t*>& entries, const file_list_t& records) {
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [&](const file_info_t* entry) { return holds(records, entry); }),
                entries.end());
}

}  // namespace

upd_comp_t::upd_comp_t(const upd_comp_t& other) : upd_comp_fields_t(other) {
  for (auto list : k_ref_lists) repoint((this->*list).entries(), other, *this);
  repoint(pending_files, other, *this);
  repoint(pending_common_files, other, *this);
}

upd_comp_t& upd_comp_t::operator=(const upd_comp_t& other) {
  // Copy first: a failure part-way leaves this record as it was.
  if (this != &other) *this = upd_comp_t(other);
  return *this;
}

void upd_comp_t::clear_file_lists() {
  // The lists of entries first: none outlives its records.
  for (auto list : k_ref_lists) (this->*list).clear();
  pending_files.clear();
  pending_common_files.clear();
  for (auto list : k_record_lists) (this->*list).clear();
}

void upd_comp_t::forget_records(const file_list_t& records) {
  for (auto list : k_ref_lists) drop_entries_into((this->*list).entries(), records);
  drop_entries_into(pending_files, records);
  drop_entries_into(pending_common_files, records);
}

std::vector<upd_comp_t> make_components(std::vector<zone_component_t>&& declared) {
  std::vector<upd_comp_t> list;
  list.reserve(declared.size());
  for (zone_component_t& d : declared) {
    upd_comp_t c;
    c.name = std::move(d.name);
    c.priority = d.priority;
    c.group = std::move(d.group);
    list.push_back(std::move(c));
  }
  return list;
}

namespace repo_layout {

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
  return join(revision_dir(root, version, c, r), std::to_string(ts) + ".xml");
}

}  // namespace repo_layout
