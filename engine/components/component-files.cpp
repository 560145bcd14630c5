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
#include <deque>
#include <exception>
#include <iterator>
#include <memory>
#include <set>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "engine/errors.hpp"
#include "engine/repository/bspatch.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/lzma.hpp"
#include "common/ordered-pool.hpp"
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
  for (const file_info_t& f : comp.records_of(comp.all_files)) add(f);
  for (const file_info_t& f : comp.records_of(comp.pending_files)) add(f);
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
        name_ = stem;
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
  // The name in the folder that the work files begin with.
  const std::string& name() const { return name_; }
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
  std::string name_;
  mutable unsigned named_ = 0;
};

// What the patches of one component share while they are at work.
struct patch_component_t {
  std::string folder;
  // Its attempts in flight.
  size_t attempts = 0;
  std::set<std::string> taken;
  // The folders of the results, each looked at once.
  common::folders_made_t folders;
};

// One patch attempt. The thread that makes it names every file of it; a
// worker reads the base and the patch and writes the work files (unpacks a
// packed base, applies, hashes the result); the making thread does the
// rest when it takes the attempt back, in the order of the attempts: its
// log lines with those the worker kept, the base and the patch used up,
// the database, the result renamed into place or the fall-back.
struct patch_attempt_t {
  patch_attempt_t(const fs::path& folder, const std::set<std::string>& taken) : work(folder, taken) {}

  // Worker side: touches only the work files and what it reads.
  void run() {
    {
      const common::kept_lines_t keep(base_lines);
      try {
        if (unpack_base) common::lzma::unpack(source.c_str(), base.c_str());
      } catch (...) {
        failure = std::current_exception();
        base_failed = true;
        return;
      }
    }
    const common::kept_lines_t keep(apply_lines);
    try {
      // A packed patch is applied as it is unpacked (a container that
      // cannot be read fails the zone as a bad packed file); a plain one
      // from a copy.
      if (packed_patch) {
        applied = apply_packed_patch(read_base, patch, hash, new_work, &base);
      } else {
        common::copy_file(patch, patch_work);
        applied = apply_patch(read_base, patch_work, hash, new_work, &base);
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }

  file_info_t* entry = nullptr;
  patch_component_t* shared = nullptr;
  work_files_t work;
  std::string out;
  std::string patch;
  std::string hash;
  // Where the base is stored, the name the applier is given for it and the
  // file it reads: a packed base is unpacked to a work file; a plain one
  // put in place in the revision folder is used up (renamed to a work
  // file once the worker is done, and read where it is until then); one
  // read where the installed revision stores it stays as it is.
  std::string source;
  std::string base;
  std::string read_base;
  bool unpack_base = false;
  bool in_place = false;
  bool packed_patch = false;
  std::string new_work;
  std::string patch_work;

  std::vector<common::kept_line_t> base_lines;
  std::vector<common::kept_line_t> apply_lines;
  // What the worker's step threw, and whether it was the base step.
  std::exception_ptr failure;
  bool base_failed = false;
  bool applied = false;
};

// The workers for a run of the patches of a few components: the results
// taken in order, at most a bounded number of attempts in flight (so the
// work files and the memory stay small).
class patch_run_t {
 public:
  explicit patch_run_t(const component_run_t& run) : run_(run), pool_(worker_count()) {}
  patch_run_t(const patch_run_t&) = delete;
  patch_run_t& operator=(const patch_run_t&) = delete;
  // Attempts not taken back are dropped (the pool first waits for its
  // workers); their work files go.
  ~patch_run_t() = default;

  void add(upd_comp_t& comp);
  void finish() {
    while (!attempts_.empty()) take_oldest();
  }

 private:
  static size_t worker_count() {
    const size_t cores = std::thread::hardware_concurrency();
    return std::max<size_t>(1, std::min<size_t>(4, cores > 1 ? cores - 1 : 1));
  }
  static constexpr size_t k_in_flight = 32;

  static std::string key(const std::string& path) { return fs::path(path).lexically_normal().string(); }
  void take_oldest();

  const component_run_t run_;
  std::deque<std::unique_ptr<patch_component_t>> components_;
  std::deque<std::unique_ptr<patch_attempt_t>> attempts_;
  // The paths that attempts in flight write, rename or remove when they are
  // taken: an attempt that reads one waits until they are.
  std::multiset<std::string> written_;
  // Declared last: its workers end before the attempts they work on go.
  common::ordered_pool_t pool_;
};

void patch_run_t::add(upd_comp_t& comp) {
  patch_component_t* shared = nullptr;
  for (file_info_t& record : comp.records_of(comp.pending_files)) {
    file_info_t* const e = &record;
    // A file patched by an earlier call keeps its patch but has no base any more.
    if (e->selected_patch().name.empty() || e->status != file_status_t::to_patch) continue;
    if (!shared) {
      while (!components_.empty() && components_.front()->attempts == 0) components_.pop_front();
      components_.push_back(std::make_unique<patch_component_t>());
      shared = components_.back().get();
      shared->folder = comp.component_dir + "/" + std::to_string(comp.target_rev);
      shared->taken = listed_names(comp);
    }
    auto a = std::make_unique<patch_attempt_t>(shared->folder, shared->taken);
    // No attempt in flight beside it takes the same work names.
    shared->taken.insert(a->work.name());
    a->entry = e;
    a->shared = shared;
    ++shared->attempts;
    a->out = shared->folder + "/" + e->name;
    a->patch = shared->folder + "/" + e->selected_patch().name;
    a->hash = e->hash();
    a->new_work = a->work.file("new");
    const auto in_place = comp.patch_bases_in_place.find(e->name);
    a->in_place = in_place != comp.patch_bases_in_place.end();
    a->source = a->in_place ? in_place->second : e->patch_base_path();
    a->base = a->source;
    a->read_base = a->source;
    if (base_is_packed(*e)) {
      a->unpack_base = true;
      a->base = a->read_base = a->work.file("base");
    } else if (!a->in_place) {
      a->base = a->work.file("base");
    }
    a->packed_patch = is_packed_patch(e->selected_patch());
    if (!a->packed_patch) a->patch_work = a->work.file("patch");

    if (written_.count(key(a->source)) != 0 || written_.count(key(a->patch)) != 0) finish();
    if (attempts_.size() >= k_in_flight) take_oldest();
    written_.insert(key(a->out));
    written_.insert(key(a->patch));
    if (!a->in_place) written_.insert(key(a->source));
    patch_attempt_t* posted = a.get();
    attempts_.push_back(std::move(a));
    pool_.post([posted] { posted->run(); });
  }
}

void patch_run_t::take_oldest() {
  pool_.take_oldest();
  const std::unique_ptr<patch_attempt_t> a = std::move(attempts_.front());
  attempts_.pop_front();
  written_.erase(written_.find(key(a->out)));
  written_.erase(written_.find(key(a->patch)));
  if (!a->in_place) written_.erase(written_.find(key(a->source)));
  file_info_t& e = *a->entry;
  patch_component_t& shared = *a->shared;
  shared.taken.erase(a->work.name());
  --shared.attempts;

  VTLOG(info) << k_loader << "Patching file " << e.patch_base_path() << " ...";
  common::emit_kept_lines(a->base_lines);
  if (a->base_failed) std::rethrow_exception(a->failure);
  if (a->unpack_base) {
    if (!a->in_place) fs::remove(a->source);
  } else if (!a->in_place) {
    fs::rename(a->source, a->base);
  }
  common::emit_kept_lines(a->apply_lines);
  if (a->failure) std::rethrow_exception(a->failure);
  if (!run_.options.full_mirror) {
    fs::remove(a->patch);
    // Its record goes with it: patches are looked for by path, so nothing
    // would ever drop it and the database would name every patch applied.
    const std::string relative = common::get_relative_path(a->patch, run_.options.repository_dir);
    repodb_t& db = run_.repository.repodb;
    const auto it = db.by_hash().find(e.selected_patch().hash);
    if (it != db.by_hash().end() && it->second.path == relative) db.erase_by_hash(e.selected_patch().hash);
  }

  if (a->applied) {
    // Three distinct paths: the applier emptied the new file before it read.
    shared.folders.ensure(run_.options.repository_dir, fs::path(a->out).parent_path());
    remove_if_present(a->out);
    fs::rename(a->new_work, a->out);
    a->work.moved("new");
    const std::string relative = common::get_relative_path(a->out, run_.options.repository_dir);
    // The result is the plain file, whatever its name holds.
    const hash_key_t key = content_key(e);
    run_.repository.repodb.register_file(key, relative, key, false, false);
    e.status = file_status_t::present;
    // What is in place is the plain file: a packed variant it lists is
    // not there.
    e.clear_packed();
  } else {
    VTLOG(error) << k_loader << "Patch file " << e.patch_base_path() << " failed! "
                 << "Download file from server!";
    e.status = file_status_t::to_download;
    e.set_selected_patch(patch_info_t());
    e.set_patch_base_path({});
    remove_if_present(a->out);
  }
  // What a component before the last shares goes with its last attempt.
  while (components_.size() > 1 && components_.front()->attempts == 0) components_.pop_front();
}

}  // namespace

std::vector<upd_comp_t::list_download_t> upd_comp_t::list_downloads(const run_options_t& options) {
  const std::string remote = repo_layout::component_dir("", options.version, name) + "/";
  const fs::path local = repo_layout::component_dir(options.repository_dir, options.version, name);
  const std::string revision = std::to_string(target_rev);
  return {{entries_of(pending_common_files), remote, local},
          {entries_of(pending_files), remote + revision + "/", local / revision}};
}

void upd_comp_t::download_files(if_zone_t& zone, const component_run_t& run) {
  repodb_t& db = run.repository.repodb;
  const std::string& root = run.options.repository_dir;
  const auto file_fetched = [&db, &root](const file_info_t& entry, const fs::path& destination) {
    db.register_fetched(entry, destination, root);
  };
  const std::vector<list_download_t> lists = list_downloads(run.options);
  for (const list_download_t& l : lists) {
    zone.download_file_list(l.entries, l.remote_prefix, l.local_dir, file_fetched, run.download_ahead);
  }
  zone.download_patch_list(patch_files, lists.back().remote_prefix, lists.back().local_dir,
                           [&db, &root](const patch_info_t& patch, const fs::path& destination) {
                             db.register_fetched(patch, destination, root);
                           },
                           run.download_ahead);
}

void upd_comp_t::apply_patches(const component_run_t& run) {
  patch_run_t patches(run);
  patches.add(*this);
  patches.finish();
}

void apply_patches(std::vector<upd_comp_t>& list, const component_run_t& run) {
  if (list.empty()) return;
  patch_run_t patches(run);
  for (upd_comp_t& c : list) patches.add(c);
  patches.finish();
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

void upd_comp_t::get_script(const component_run_t& run, const char*& text, uint64_t& size) {
  const fs::path own_dir = fs::path(run.options.scripts_dir) / run.options.version / name;
  const fs::path revision_dir = own_dir / std::to_string(target_rev);

  const script_appender_t append;
  std::string merged;
  append_global_script(run.options, run.attempt, run.texts, merged);
  append.append_first(common_files, own_dir, merged);
  std::vector<char> piece;
  for (const file_info_t& f : records_of(scripts)) {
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

namespace {

// The stored file of the first script piece of the list, "" when it has none.
std::string first_script_path(const file_list_t& list, const fs::path& folder) {
  const file_info_t* f = first_script(list);
  return f ? (folder / f->stored_name()).string() : std::string();
}

// The file as stat shows it now; false when it cannot be examined.
bool examine_piece(const std::string& path, loader_texts_t::global_script_memo_t::piece_t& piece) {
  struct stat st = {};
  if (::stat(path.c_str(), &st) != 0) return false;
  piece.path = path;
  piece.identity = common::file_identity_t::of(st);
  return true;
}

}  // namespace

void append_global_script(const run_options_t& options, const zone_documents_t& attempt, loader_texts_t& texts,
                          std::string& merged) {
  const fs::path version_dir = fs::path(options.scripts_dir) / options.version;
  std::vector<std::string> paths;
  for (std::string path : {first_script_path(attempt.global_files, options.scripts_dir),
                           first_script_path(attempt.version_files, version_dir)}) {
    if (!path.empty()) paths.push_back(std::move(path));
  }
  loader_texts_t::global_script_memo_t& memo = texts.global_script_memo;
  if (memo.valid && memo.pieces.size() == paths.size()) {
    bool same = true;
    loader_texts_t::global_script_memo_t::piece_t now;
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
  std::vector<loader_texts_t::global_script_memo_t::piece_t> pieces(paths.size());
  bool keep = clock_read;
  for (size_t i = 0; i < paths.size(); ++i) {
    loader_texts_t::global_script_memo_t::piece_t& p = pieces[i];
    keep = keep && examine_piece(paths[i], p) &&
           (p.identity.changed_s < tick.tv_sec ||
            (p.identity.changed_s == tick.tv_sec && p.identity.changed_ns < tick.tv_nsec));
  }
  const script_appender_t append;
  std::string text;
  append.append_first(attempt.global_files, options.scripts_dir, text);
  append.append_first(attempt.version_files, version_dir, text);
  merged += text;
  if (!keep) return;
  memo.pieces.swap(pieces);
  memo.merged.swap(text);
  memo.valid = true;
}

void upd_context_t::get_global_script(const char*& text, uint64_t& size) {
  std::string merged;
  append_global_script(*this, *this, *this, merged);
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
