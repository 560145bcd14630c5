// The work a component does on its files once it is prepared: fetching what
// is pending, producing patched files, placing single files for the host,
// merging its install script (and the global one the host runs first) and
// dropping revision folders no longer listed.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <set>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "engine/errors.hpp"
#include "engine/repository/bspatch.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/lzma.hpp"
#include "common/own-files.hpp"
#include "common/sign.hpp"
#include "common/temp-names.hpp"
#include "common/utilities.hpp"
#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "engine/transfers/zones.hpp"

namespace fs = boost::filesystem;

namespace {

const char k_loader[] = "[ Loader ] ";

const file_info_t* first_script(const file_list_t& list) {
  for (const file_info_t& f : list) {
    if (is_script(f)) return &f;
  }
  return nullptr;
}

// The base was put in place under the stored name of the installed file,
// which has the file's own name: the plain file under that name, a packed
// variant under another. ".lzma" elsewhere in the path says nothing.
bool base_is_packed(const file_info_t& e) {
  return e.patch_base_path() != e.name && !boost::ends_with(e.patch_base_path(), "/" + e.name);
}

// A patch is stored packed when its name says so.
bool is_packed_patch(const patch_info_t& p) { return p.name.find(".lzma") != std::string::npos; }

std::string first_element(const std::string& name) { return name.substr(0, name.find('/')); }

// The first elements of every name the revision lists, which a work folder
// must not take.
std::set<std::string> listed_names(const upd_comp_t& comp) {
  std::set<std::string> names;
  auto add = [&](const file_info_t& f) {
    names.insert(first_element(f.name));
    if (f.is_packed()) names.insert(first_element(f.lzma_name()));
    for (const patch_info_t& p : f.patches()) names.insert(first_element(p.name));
    if (!f.selected_patch().name.empty()) names.insert(first_element(f.selected_patch().name));
  };
  for (const file_info_t& f : comp.all_files) add(f);
  for (const file_info_t* f : comp.pending_files) add(*f);
  for (const patch_info_t& p : comp.patch_files) names.insert(first_element(p.name));
  return names;
}

const char* const k_work_dir_pattern = repository_names::patch_work_folder;

// A work name: the pattern's head and sixteen hexadecimal digits (earlier
// runs made work folders of such names, work_files_t makes files).
bool is_work_dir_name(const std::string& name) { return repository_names::made_by(name, k_work_dir_pattern); }

// A suffix of the work files of one patch attempt.
const char* const k_work_suffixes[] = {".base", ".patch", ".new"};

// A name of a work file: a work name, a dot and more (a suffix, and what
// the unpacker writes beside the file it makes).
bool is_work_file_name(const std::string& name) {
  const size_t stem = std::strlen(k_work_dir_pattern);
  return name.size() > stem + 1 && name[stem] == '.' && is_work_dir_name(name.substr(0, stem));
}

// The work files of one patch attempt, side by side in the revision folder
// under names no listed file takes, so that renaming stays on one file
// system; they go when the attempt ends. Files, not a folder of their own:
// a folder holds a block from its creation, and freeing it on a file system
// mounted with discard waits for the device, once per patch.
class work_files_t {
 public:
  work_files_t(const fs::path& folder, const std::set<std::string>& taken) {
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::string stem = common::random_name(k_work_dir_pattern);
      if (std::none_of(std::begin(k_work_suffixes), std::end(k_work_suffixes),
                       [&](const char* suffix) { return taken.count(stem + suffix) != 0; }) &&
          taken.count(stem) == 0) {
        stem_ = (folder / stem).string();
        return;
      }
    }
    BOOST_THROW_EXCEPTION(common::sys_api_error() << common::tag_path(folder.string())
                                                  << common::tag_error_desc_c("cannot name a work file"));
  }
  work_files_t(const work_files_t&) = delete;
  work_files_t& operator=(const work_files_t&) = delete;
  ~work_files_t() {
    for (size_t i = 0; i < std::size(k_work_suffixes); ++i) {
      if ((named_ & (1u << i)) != 0) ::unlink((stem_ + k_work_suffixes[i]).c_str());
    }
  }

  // name: "base", "patch" or "new". Only the files named here go at the end.
  std::string file(const char* name) const {
    named_ |= 1u << index(name);
    return stem_ + "." + name;
  }
  // The file was renamed away: nothing of that name is left to remove.
  void moved(const char* name) const { named_ &= ~(1u << index(name)); }

 private:
  static size_t index(const char* name) {
    for (size_t i = 0; i < std::size(k_work_suffixes); ++i) {
      if (std::strcmp(k_work_suffixes[i] + 1, name) == 0) return i;
    }
    BOOST_THROW_EXCEPTION(common::assert_error() << common::tag_error_desc_c("unknown work file"));
  }

  std::string stem_;
  mutable unsigned named_ = 0;
};

// Produces out from the base and the selected patch; false when the patch
// does not apply or gives another content.
bool patch_one(upd_context_t& ctx, const upd_comp_t& comp, const file_info_t& e, const std::string& folder,
               const std::string& out, const work_files_t& work, common::folders_made_t& folders) {
  const std::string new_work = work.file("new");

  // A base put in place in the revision folder is used up; one read where
  // the installed revision stores it stays as it is.
  const auto in_place = comp.patch_bases_in_place.find(e.name);
  const std::string& source = in_place != comp.patch_bases_in_place.end() ? in_place->second : e.patch_base_path();
  std::string base = source;
  if (base_is_packed(e)) {
    base = work.file("base");
    common::lzma::unpack(source.c_str(), base.c_str());
    if (in_place == comp.patch_bases_in_place.end()) fs::remove(source);
  } else if (in_place == comp.patch_bases_in_place.end()) {
    base = work.file("base");
    fs::rename(source, base);
  }
  const std::string patch = folder + "/" + e.selected_patch().name;
  // A packed patch is applied as it is unpacked (a container that cannot be
  // read fails the zone as a bad packed file); a plain one from a copy.
  bool applied = false;
  if (is_packed_patch(e.selected_patch())) {
    applied = apply_packed_patch(base, patch, e.hash(), new_work);
  } else {
    const std::string patch_work = work.file("patch");
    common::copy_file(patch, patch_work);
    applied = apply_patch(base, patch_work, e.hash(), new_work);
  }
  if (!ctx.full_mirror) {
    fs::remove(patch);
    // Its record goes with it: patches are looked for by path, so nothing
    // would ever drop it and the database would name every patch applied.
    const std::string relative = common::get_relative_path(patch, ctx.repository_dir);
    repodb_t& db = ctx.repodb;
    const auto it = db.by_hash().find(e.selected_patch().hash);
    if (it != db.by_hash().end() && it->second.path == relative) db.erase_by_hash(e.selected_patch().hash);
  }

  // Three distinct paths: the applier empties the new file before it reads.
  if (!applied) return false;
  folders.ensure(ctx.repository_dir, fs::path(out).parent_path());
  remove_if_present(out);
  fs::rename(new_work, out);
  work.moved("new");
  return true;
}

}  // namespace

std::vector<upd_comp_t::list_download_t> upd_comp_t::list_downloads() {
  const upd_context_t& ctx = context_of(*this);
  const std::string remote = repo_layout::component_dir("", ctx.version, name) + "/";
  const fs::path local = repo_layout::component_dir(ctx.repository_dir, ctx.version, name);
  const std::string revision = std::to_string(target_rev);
  return {{&pending_common_files, remote, local}, {&pending_files, remote + revision + "/", local / revision}};
}

void upd_comp_t::download_files(if_zone_t& zone) {
  upd_context_t& ctx = context_of(*this);
  const auto file_fetched = [&ctx](const file_info_t& entry, const fs::path& destination) {
    ctx.repodb.register_fetched(entry, destination, ctx.repository_dir);
  };
  const std::vector<list_download_t> lists = list_downloads();
  for (const list_download_t& l : lists) zone.download_file_list(*l.list, l.remote_prefix, l.local_dir, file_fetched);
  zone.download_patch_list(patch_files, lists.back().remote_prefix, lists.back().local_dir,
                           [&ctx](const patch_info_t& patch, const fs::path& destination) {
                             ctx.repodb.register_fetched(patch, destination, ctx.repository_dir);
                           });
}

void upd_comp_t::apply_patches() {
  upd_context_t& ctx = context_of(*this);
  const std::string folder = component_dir + "/" + std::to_string(target_rev);
  std::set<std::string> taken;
  bool listed = false;
  // The folders of the results, each looked at once.
  common::folders_made_t folders;

  for (file_info_t* e : pending_files) {
    // A file patched by an earlier call keeps its patch but has no base any more.
    if (e->selected_patch().name.empty() || e->status != file_status_t::to_patch) continue;
    if (!listed) {
      taken = listed_names(*this);
      listed = true;
    }
    VTLOG(info) << k_loader << "Patching file " << e->patch_base_path() << " ...";
    const std::string out = folder + "/" + e->name;
    const work_files_t work(folder, taken);
    if (patch_one(ctx, *this, *e, folder, out, work, folders)) {
      const std::string relative = common::get_relative_path(out, ctx.repository_dir);
      // The result is the plain file, whatever its name holds.
      const hash_key_t key = content_key(*e);
      ctx.repodb.register_file(key, relative, key, false, false);
      e->status = file_status_t::present;
      // What is in place is the plain file: a packed variant it lists is
      // not there.
      e->clear_packed();
    } else {
      VTLOG(error) << k_loader << "Patch file " << e->patch_base_path() << " failed! "
                   << "Download file from server!";
      e->status = file_status_t::to_download;
      e->set_selected_patch(patch_info_t());
      e->set_patch_base_path({});
      remove_if_present(out);
    }
  }
}

void upd_comp_t::remove_stale_work_dirs() {
  const fs::path folder = fs::path(component_dir) / std::to_string(target_rev);
  boost::system::error_code ec;
  if (!fs::is_directory(folder, ec)) return;
  // A listed file may have such a name; it is no work folder. The names are
  // gathered only once a folder looks like one.
  std::set<std::string> taken;
  bool listed = false;
  std::vector<fs::path> stale;
  std::vector<fs::path> stale_files;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string sub = it->path().filename().string();
    const bool work_file = is_work_file_name(sub);
    if (!work_file && !is_work_dir_name(sub)) continue;
    if (!listed) {
      taken = listed_names(*this);
      listed = true;
    }
    if (work_file) {
      if (taken.count(sub) == 0 && fs::is_regular_file(it->symlink_status(ec))) stale_files.push_back(it->path());
      continue;
    }
    if (taken.count(sub) == 0 && fs::is_directory(it->symlink_status(ec))) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) {
    VTLOG(debug_short) << k_loader << "Deleting directory " << p.string();
    // One that cannot go only takes space.
    fs::remove_all(p, ec);
  }
  for (const fs::path& p : stale_files) fs::remove(p, ec);
}

void upd_comp_t::get_script(const char*& text, uint64_t& size) {
  upd_context_t& ctx = context_of(*this);
  const fs::path own_dir = fs::path(ctx.scripts_dir) / ctx.version / name;
  const fs::path revision_dir = own_dir / std::to_string(target_rev);

  const script_appender_t append;
  std::string merged;
  ctx.append_global_script(merged);
  append.append_first(common_files, own_dir, merged);
  std::vector<char> piece;
  for (const file_info_t& f : scripts) {
    piece.clear();
    get_unpacked_buf(revision_dir, f, piece);
    append(piece, merged);
  }

  if (merged.empty()) {
    BOOST_THROW_EXCEPTION(empty_script_error() << common::tag_error_desc_c("merged script is empty"));
  }
  script.swap(merged);
  text = script.c_str();
  size = script.size();
}

void script_appender_t::operator()(const std::vector<char>& piece, std::string& merged) const {
  if (piece.empty()) return;
  if (piece.size() < SCRIPT_SIGN_TRAILER_LENGTH || !check_script_sign(piece.data(), piece.size())) {
    BOOST_THROW_EXCEPTION(bad_repo_error() << common::tag_error_desc_c("invalid sign for script"));
  }
  merged.append(piece.data(), piece.size() - SCRIPT_SIGN_TRAILER_LENGTH);
  merged += "\n\n";
}

void script_appender_t::append_first(const file_list_t& list, const fs::path& folder, std::string& merged) const {
  const file_info_t* f = first_script(list);
  if (!f) return;
  std::vector<char> piece;
  get_unpacked_buf(folder, *f, piece);
  (*this)(piece, merged);
}

bool upd_context_t::global_script_memo_t::piece_t::operator==(const piece_t& o) const {
  return path == o.path && device == o.device && inode == o.inode && size == o.size && modified_s == o.modified_s &&
         modified_ns == o.modified_ns && changed_s == o.changed_s && changed_ns == o.changed_ns;
}

namespace {

// The stored file of the first script piece of the list, "" when it has none.
std::string first_script_path(const file_list_t& list, const fs::path& folder) {
  const file_info_t* f = first_script(list);
  return f ? (folder / f->stored_name()).string() : std::string();
}

// The file as stat shows it now; false when it cannot be examined.
bool examine_piece(const std::string& path, upd_context_t::global_script_memo_t::piece_t& piece) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return false;
  piece.path = path;
  piece.device = st.st_dev;
  piece.inode = st.st_ino;
  piece.size = static_cast<uint64_t>(st.st_size);
  piece.modified_s = st.st_mtim.tv_sec;
  piece.modified_ns = st.st_mtim.tv_nsec;
  piece.changed_s = st.st_ctim.tv_sec;
  piece.changed_ns = st.st_ctim.tv_nsec;
  return true;
}

}  // namespace

void upd_context_t::append_global_script(std::string& merged) {
  const fs::path version_dir = fs::path(scripts_dir) / version;
  std::vector<std::string> paths;
  for (std::string path : {first_script_path(global_files, scripts_dir), first_script_path(version_files, version_dir)}) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  global_script_memo_t& memo = global_script_memo;
  if (memo.valid && memo.pieces.size() == paths.size()) {
    bool same = true;
    global_script_memo_t::piece_t now;
    for (size_t i = 0; i < paths.size() && same; ++i) same = examine_piece(paths[i], now) && now == memo.pieces[i];
    if (same) {
      merged += memo.merged;
      return;
    }
  }
  memo.valid = false;
  // A file changed within the clock tick the file system stamps changes
  // with shows the same times after another change in that tick: the
  // pieces are kept only when every change time is before the coarse clock
  // read before the files are examined, so that any later change shows.
  timespec tick = {};
  const bool clock_read = ::clock_gettime(CLOCK_REALTIME_COARSE, &tick) == 0;
  std::vector<global_script_memo_t::piece_t> pieces(paths.size());
  bool keep = clock_read;
  for (size_t i = 0; i < paths.size(); ++i) {
    global_script_memo_t::piece_t& p = pieces[i];
    keep = keep && examine_piece(paths[i], p) &&
           (p.changed_s < tick.tv_sec || (p.changed_s == tick.tv_sec && p.changed_ns < tick.tv_nsec));
  }
  const script_appender_t append;
  std::string text;
  append.append_first(global_files, scripts_dir, text);
  append.append_first(version_files, version_dir, text);
  merged += text;
  if (!keep) return;
  memo.pieces.swap(pieces);
  memo.merged.swap(text);
  memo.valid = true;
}

void upd_context_t::get_global_script(const char*& text, uint64_t& size) {
  std::string merged;
  append_global_script(merged);
  if (merged.empty()) {
    BOOST_THROW_EXCEPTION(empty_script_error() << common::tag_error_desc_c("merged script is empty"));
  }
  merged_script.swap(merged);
  text = merged_script.c_str();
  size = merged_script.size();
}

void upd_comp_t::mark_revision_files(int flag) {
  (flag != 0 ? removed_files : new_files).append(all_files);
}

namespace {

// A revision folder has a decimal name that fits a revision number.
bool revision_folder_number(const std::string& name, uint64_t& number) {
  if (name.empty() || name.size() > 20) return false;
  number = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (number > (UINT64_MAX - digit) / 10) return false;
    number = number * 10 + digit;
  }
  return true;
}

fs::path normal_path(const fs::path& path) {
  fs::path p = common::absolute_path(path).lexically_normal();
  if (p.filename_is_dot()) p = p.parent_path();
  return p;
}

// The database form of a path below the root (/12/core/3); "" for a path
// outside it.
std::string repository_path(const fs::path& path, const fs::path& root) {
  const fs::path p = normal_path(path);
  const fs::path r = normal_path(root);
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return std::string();
  }
  return common::get_relative_path(p, r);
}

}  // namespace

void upd_comp_t::delete_old_revisions(repodb_t& db, const std::string& folder, const std::string& root,
                                      const revlist_t& revisions, size_t kept) {
  if (!fs::is_directory(folder)) return;
  // Other folders (names that are no revision number) and links are not
  // revision folders: they are neither counted nor deleted.
  std::vector<std::pair<uint64_t, std::string>> found;
  for (fs::directory_iterator it(folder), end; it != end; ++it) {
    if (!fs::is_directory(it->symlink_status())) continue;
    uint64_t number = 0;
    const std::string sub = it->path().filename().string();
    if (revision_folder_number(sub, number)) found.emplace_back(number, sub);
  }
  if (found.size() <= kept) return;
  std::sort(found.begin(), found.end());

  std::set<std::string> listed;
  for (const uint64_t r : revisions) listed.insert(std::to_string(r));
  for (const auto& sub : found) {
    if (listed.count(sub.second) != 0) continue;
    const fs::path path = fs::path(folder) / sub.second;
    VTLOG(debug_short) << k_loader << "Deleting directory " << path.string();
    fs::remove_all(path);
    db.erase_below(repository_path(path, root));
  }
}
