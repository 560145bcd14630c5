// The file-list comparison of a component: the target revision's files
// against the installed ones, with the stored copies put in place and the
// patches chosen that produce changed files from installed ones.
#include <map>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <boost/filesystem/path.hpp>

#include "common/logger.hpp"
#include "common/utilities.hpp"
#include "engine/errors.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context-parts.hpp"

namespace {

// The records of a list by name; the first of a name wins, as a walk from
// the front would find it.
class by_name_t {
 public:
  explicit by_name_t(const file_list_t& list) {
    index_.reserve(list.size());
    for (const file_info_t& f : list) index_.emplace(f.name, &f);
  }
  const file_info_t* find(const std::string& name) const {
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : it->second;
  }

 private:
  std::unordered_map<std::string_view, const file_info_t*> index_;
};

// Hashes compared as texts without regard to case; two records that keep
// their hashes as bytes need no texts for it.
bool hashes_match(const file_info_t& a, const file_info_t& b) {
  if (a.hash_bytes() && b.hash_bytes()) return a.same_hash(b);
  return common::ascii_iequals(a.hash_text(), b.hash_text());
}

// The lists that one comparison builds before they replace the component's.
struct categories_t {
  file_refs_t exist_files;
  file_refs_t miss_files;
  file_refs_t new_files;
  file_refs_t changed_files;
  file_refs_t removed_files;
  file_refs_t scripts;
  file_refs_t new_scripts;
  file_refs_t changed_scripts;
  patch_list_t patch_files;
};

}  // namespace

file_refs_t upd_comp_t::compare_file_lists(const component_run_t& run) {
  const bool full_mirror = run.options.full_mirror;
  categories_t c;
  // The categories list records of zone_files, removed_files those of
  // local_files.
  const auto zone_ref = [this](const file_info_t& f) {
    return file_ref_t{record_list_id_t::zone_files, static_cast<uint32_t>(&f - zone_files.data())};
  };
  const auto local_ref = [this](const file_info_t& f) {
    return file_ref_t{record_list_id_t::local_files, static_cast<uint32_t>(&f - local_files.data())};
  };
  std::map<std::string, std::string> bases_in_place;
  const by_name_t installed(local_files);
  repodb_t::reuse_scope_t reuse(current_rev_dir, target_rev_dir);
  reuse.source_missing = current_rev_dir_missing;
  const auto reuse_stored = [&](file_info_t& entry) {
    return run.repository.repodb.reuse_stored_file(entry, local_files, reuse, run.options.repository_dir,
                                                   run.options.interactive);
  };
  // A patch fetched before into the target folder; in a folder this
  // comparison made only what it placed there can be found.
  const auto patch_in_target = [&](const patch_info_t& patch) {
    const std::string path = target_rev_dir + "/" + patch.name;
    if (reuse.folders.made_here(boost::filesystem::path(path).parent_path()) && reuse.placed.count(path) == 0)
      return false;
    return run.check_file_hash(path, patch.hash);
  };

  for (file_info_t& f : zone_files) {
    if (full_mirror && !f.patches().empty()) {
      for (patch_info_t& p : f.mutable_patches()) {
        if (run.check_file_hash(target_rev_dir + "/" + p.name, p.hash)) continue;
        p.need_download = true;
        c.patch_files.push_back(p);
      }
    }
    const file_info_t* l = installed.find(f.name);
    const bool in_place = reuse_stored(f);
    f.status = in_place ? file_status_t::present : file_status_t::to_download;

    if (!l) {
      if (is_script(f))
        c.new_scripts.push_back(zone_ref(f));
      else if (full_mirror && in_place)
        c.exist_files.push_back(zone_ref(f));
      else
        c.new_files.push_back(zone_ref(f));
      continue;
    }
    const bool same_hash = hashes_match(f, *l);
    if (is_script(f)) {
      (same_hash && in_place ? c.scripts : c.changed_scripts).push_back(zone_ref(f));
      continue;
    }
    if (same_hash) {
      (in_place ? c.exist_files : c.miss_files).push_back(zone_ref(f));
      continue;
    }
    if (!in_place) {
      // The installed file is the base of the patch, read where the installed
      // revision keeps it (a copy of it is put in place in the target folder
      // only when it is found elsewhere); without it the file is fetched
      // whole.
      file_info_t base = *l;
      patch_info_t patch;
      if (find_patch_candidate(f, base.hash(), patch)) {
        if (patch.name.empty()) patch = f.selected_patch();
        std::string base_at;
        if (run.repository.repodb.find_patch_base(base, local_files, reuse, run.options.repository_dir,
                                                  run.options.interactive, base_at)) {
          VTLOG(debug_short) << "[ Loader ] " << "Found patch for " << base.name;
          f.set_patch_base_path(target_rev_dir + "/" + base.stored_name());
          if (base_at != f.patch_base_path()) bases_in_place[f.name] = base_at;
          f.status = file_status_t::to_patch;
          if (!full_mirror && !patch_in_target(patch)) {
            patch.need_download = true;
            c.patch_files.push_back(patch);
          }
        } else {
          f.set_selected_patch(patch_info_t());
        }
      }
    }
    c.changed_files.push_back(zone_ref(f));
  }

  std::unordered_set<std::string_view> zone_names;
  zone_names.reserve(zone_files.size());
  for (const file_info_t& f : zone_files) zone_names.insert(f.name);
  for (file_info_t& l : local_files) {
    if (!is_script(l) && zone_names.count(l.name) == 0) c.removed_files.push_back(local_ref(l));
  }
  c.scripts.append(c.new_scripts);
  c.scripts.append(c.changed_scripts);

  file_refs_t pending;
  for (const file_refs_t* list : {&c.miss_files, &c.new_files, &c.changed_files, &c.new_scripts, &c.changed_scripts}) {
    for (const file_ref_t r : *list) {
      if (zone_files[r.index].status != file_status_t::present) pending.push_back(r);
    }
  }

  exist_files.swap(c.exist_files);
  miss_files.swap(c.miss_files);
  new_files.swap(c.new_files);
  changed_files.swap(c.changed_files);
  removed_files.swap(c.removed_files);
  scripts.swap(c.scripts);
  new_scripts.swap(c.new_scripts);
  changed_scripts.swap(c.changed_scripts);
  patch_files.swap(c.patch_files);
  patch_bases_in_place.swap(bases_in_place);

  if (!new_files.empty() || !changed_files.empty() || !removed_files.empty() || !new_scripts.empty() ||
      !changed_scripts.empty()) {
    changed = 1;
  }
  return pending;
}
