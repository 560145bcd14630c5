/*
 * Resolves a component's file references to the records they name and builds the repository's path
 * names. A reference is a list id and a position, so the id indexes a table of member pointers and
 * the position is checked before use. Lists of references therefore survive copies and moves of
 * the component, but not the replacement of the records they point into, which has to go through
 * replace_records. The path functions only concatenate text and never touch the file system.
 */
#include "engine/model/components.hpp"

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

#include "engine/zone-xml/products_xml.hpp"

// A growing list of components moves its records rather than copying them.
static_assert(std::is_nothrow_move_constructible<upd_comp_t>::value, "upd_comp_t moves without throwing");

namespace {

#define UPD_COMP_RECORDS_ENTRY(name) &upd_comp_t::name,
#define UPD_COMP_SKIP(name)
// In the order of record_list_id_t.
file_list_t upd_comp_t::* const k_record_lists[] = {UPD_COMP_FILE_LISTS(UPD_COMP_RECORDS_ENTRY, UPD_COMP_SKIP)};
// pending_files and pending_common_files are declared outside UPD_COMP_FILE_LISTS and so are not
// in this table; code that walks it has to treat those two by name.
#define UPD_COMP_REFS_ENTRY(name) &upd_comp_t::name,
file_refs_t upd_comp_t::* const k_ref_lists[] = {UPD_COMP_FILE_LISTS(UPD_COMP_SKIP, UPD_COMP_REFS_ENTRY)};
#undef UPD_COMP_RECORDS_ENTRY
#undef UPD_COMP_REFS_ENTRY
#undef UPD_COMP_SKIP

[[noreturn]] void outside_its_list(file_ref_t ref, size_t size) {
  BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc(
                            "file reference " + std::to_string(ref.index) + " outside its list of " +
                            std::to_string(size) + " (list " + std::to_string(static_cast<int>(ref.list)) + ")"));
}

}  // namespace

// A count of 3 gives the positions 0, 1 and 2; a count of 0 leaves the list empty.
void file_refs_t::assign(record_list_id_t list, size_t count) {
  refs_.clear();
  refs_.reserve(count);
  for (size_t i = 0; i < count; ++i) refs_.push_back({list, static_cast<uint32_t>(i)});
}

// The references that stay keep their relative order, since remove_if moves them forward and the
// resize only cuts off the tail.
void file_refs_t::drop(record_list_id_t list) {
  const auto kept = std::remove_if(refs_.begin(), refs_.end(), [list](file_ref_t r) { return r.list == list; });
  refs_.resize(static_cast<size_t>(kept - refs_.begin()));
}

// The id is used as an index without a check; only the position is checked, in record().
file_list_t& upd_comp_t::records(record_list_id_t list) { return this->*k_record_lists[static_cast<size_t>(list)]; }

const file_list_t& upd_comp_t::records(record_list_id_t list) const {
  return this->*k_record_lists[static_cast<size_t>(list)];
}

file_info_t& upd_comp_t::record(file_ref_t ref) {
  file_list_t& list = records(ref.list);
  if (ref.index >= list.size()) outside_its_list(ref, list.size());
  return list[ref.index];
}

const file_info_t& upd_comp_t::record(file_ref_t ref) const {
  const file_list_t& list = records(ref.list);
  if (ref.index >= list.size()) outside_its_list(ref, list.size());
  return list[ref.index];
}

// The pointers lead into the record vectors, so anything that reallocates one of those leaves them
// dangling. A reference outside its list raises assert_error and no partial result is returned.
std::vector<file_info_t*> upd_comp_t::entries_of(const file_refs_t& refs) {
  std::vector<file_info_t*> entries;
  entries.reserve(refs.size());
  for (file_info_t& f : records_of(refs)) entries.push_back(&f);
  return entries;
}

uint64_t upd_comp_t::download_size(const file_refs_t& refs) const {
  uint64_t total = 0;
  for (const file_info_t& f : records_of(refs)) total += download_bytes(f);
  return total;
}

void upd_comp_t::clear_file_lists() {
  for (auto list : k_ref_lists) (this->*list).clear();
  pending_files.clear();
  pending_common_files.clear();
  for (auto list : k_record_lists) (this->*list).clear();
}

// References go before the records change, because a position kept from the old list could pass
// the range check and name a different file. With 5 old and 3 new records, position 4 would raise,
// but position 1 would silently resolve to the wrong record.
void upd_comp_t::replace_records(file_list_t& list, file_list_t&& records) {
  for (size_t i = 0; i < std::size(k_record_lists); ++i) {
    // The list is recognised by its address, not its content, so two empty lists are not confused.
    if (&(this->*k_record_lists[i]) != &list) continue;
    const record_list_id_t id = static_cast<record_list_id_t>(i);
    for (auto refs : k_ref_lists) (this->*refs).drop(id);
    pending_files.drop(id);
    pending_common_files.drop(id);
    break;
  }
  list = std::move(records);
}

// Names and groups are moved out of the declared entries; duplicates are kept as separate records.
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

// Only an empty a drops the separator: "repo" with an empty b gives "repo/".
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

// Both numbers are uint64_t, so exchanged arguments still compile: revision 12 with timestamp 1700
// ends in "12/1700.xml", the reverse in "1700/12.xml".
std::string new_revision_xml(const std::string& root, const std::string& version, const std::string& c,
                             uint64_t r, uint64_t ts) {
  return join(revision_dir(root, version, c, r), std::to_string(ts) + ".xml");
}

}  // namespace repo_layout
