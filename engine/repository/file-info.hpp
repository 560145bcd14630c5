// The file records of a revision: what a zone offers for one file, how far
// the current run has got with it, and the patches that can produce it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "upd-loader.h"

// How far a file is in the current run.
enum class file_status_t : int {
  unchecked = 0,    // not examined yet
  present = 1,      // a valid copy of the stored form is in place
  to_download = 2,  // must be fetched from the zone
  downloaded = 3,   // fetched from the zone in this run
  to_patch = 4,     // will be produced from a base file by the selected patch
};

// One binary patch that produces a file from an older one.
struct patch_info_t {
  // Relative to the revision folder; a name containing ".lzma" is packed.
  std::string name;
  // Size and hash of the patch file as stored.
  uint64_t size = 0;
  std::string hash;
  // Hash of the plain base file the patch applies to.
  std::string hash_for_patch;
  bool need_download = false;
};

typedef std::vector<patch_info_t> patch_list_t;

// One file of a revision. Its stored form is the packed variant when
// lzma_name is set, else the plain file.
//
// Most files have neither a packed variant nor patches: those parts live in
// a separate part made when one of them is first set, and read as empty
// while there is none. Copies copy it too. The hash is kept as 32 bytes
// when it is the usual text, lower-case hexadecimal.
class file_info_t {
 public:
  // Relative to the folder that holds it, elements joined with "/".
  std::string name;
  uint64_t size = 0;
  file_status_t status = file_status_t::unchecked;
  // May be missing on the zone.
  bool optional = false;
  // An optional file whose transfer failed in this run: it stays pending but
  // is not asked for again until the lists are made anew.
  bool skipped = false;

  file_info_t() = default;
  file_info_t(const file_info_t& other)
      : name(other.name),
        size(other.size),
        status(other.status),
        optional(other.optional),
        skipped(other.skipped),
        hash_is_bytes_(other.hash_is_bytes_),
        hash_bytes_(other.hash_bytes_),
        rare_(other.rare_ ? std::make_unique<rare_t>(*other.rare_) : nullptr) {}
  file_info_t(file_info_t&&) noexcept = default;
  file_info_t& operator=(const file_info_t& other) {
    if (this != &other) *this = file_info_t(other);
    return *this;
  }
  file_info_t& operator=(file_info_t&&) noexcept = default;
  ~file_info_t() = default;

  // SHA-256 of the plain content in hexadecimal, as the zone wrote it.
  std::string hash() const;
  // The same text, kept with the record while it lives and its hash stays.
  const std::string& hash_text() const;
  void set_hash(const std::string& text);
  // The 32 bytes of a hash of the usual form; nullptr for any other text.
  const std::array<uint8_t, 32>* hash_bytes() const { return hash_is_bytes_ ? &hash_bytes_ : nullptr; }
  // Whether both records hold the same hash text, without making either.
  bool same_hash(const file_info_t& other) const {
    if (hash_is_bytes_ && other.hash_is_bytes_) return hash_bytes_ == other.hash_bytes_;
    return hash_is_bytes_ == other.hash_is_bytes_ && hash_text() == other.hash_text();
  }

  const std::string& lzma_name() const { return rare_ ? rare_->lzma_name : empty().lzma_name; }
  uint64_t lzma_size() const { return rare_ ? rare_->lzma_size : 0; }
  // Hash of the packed file itself, not of its content.
  const std::string& lzma_hash() const { return rare_ ? rare_->lzma_hash : empty().lzma_hash; }
  // No patch is selected while its name is empty.
  const patch_info_t& selected_patch() const { return rare_ ? rare_->selected_patch : empty().selected_patch; }
  // Full path of the base file for selected_patch; empty when none.
  const std::string& patch_base_path() const { return rare_ ? rare_->patch_base_path : empty().patch_base_path; }
  // Candidates in document order.
  const patch_list_t& patches() const { return rare_ ? rare_->patches : empty().patches; }
  // The candidates to change in place (makes the separate part).
  patch_list_t& mutable_patches() { return rare().patches; }

  void set_lzma_name(std::string v) { if (rare_ || !v.empty()) rare().lzma_name = std::move(v); }
  void set_lzma_size(uint64_t v) { if (rare_ || v != 0) rare().lzma_size = v; }
  void set_lzma_hash(std::string v) { if (rare_ || !v.empty()) rare().lzma_hash = std::move(v); }
  // The plain file alone is stored.
  void clear_packed() {
    set_lzma_name({});
    set_lzma_hash({});
    set_lzma_size(0);
  }
  void set_selected_patch(patch_info_t v) { if (rare_ || !v.name.empty()) rare().selected_patch = std::move(v); }
  void set_patch_base_path(std::string v) { if (rare_ || !v.empty()) rare().patch_base_path = std::move(v); }
  void set_patches(patch_list_t v) { if (rare_ || !v.empty()) rare().patches = std::move(v); }

  bool is_packed() const { return !lzma_name().empty(); }
  const std::string& stored_name() const { return is_packed() ? lzma_name() : name; }
  uint64_t stored_size() const { return is_packed() ? lzma_size() : size; }
  std::string stored_hash() const { return is_packed() ? lzma_hash() : hash(); }

 private:
  struct rare_t {
    // A hash that is not 64 lower-case hexadecimal digits as it was given;
    // else, once asked for, the text of hash_bytes_.
    std::string hash_text;
    std::string lzma_name;
    uint64_t lzma_size = 0;
    std::string lzma_hash;
    patch_info_t selected_patch;
    std::string patch_base_path;
    patch_list_t patches;
  };
  static const rare_t& empty() {
    static const rare_t none;
    return none;
  }
  rare_t& rare() const {
    if (!rare_) rare_ = std::make_unique<rare_t>();
    return *rare_;
  }
  // A hash in the form SHA-256 texts have is kept as its 32 bytes.
  bool hash_is_bytes_ = false;
  std::array<uint8_t, 32> hash_bytes_{};
  // Made when first needed, also by hash_text() of a constant record.
  mutable std::unique_ptr<rare_t> rare_;
};

// The 32 bytes of a hash text of the usual form, 64 lower-case hexadecimal
// digits; false, bytes unchanged, for any other text.
bool hash_text_to_bytes(const std::string& text, std::array<uint8_t, 32>& bytes);
// The 64 lower-case hexadecimal digits of the bytes into out.
void hash_bytes_to_text(const std::array<uint8_t, 32>& bytes, char* out);

// Entries keep their addresses while the list is neither resized, replaced
// nor destroyed; swapping two lists keeps them too.
typedef std::vector<file_info_t> file_list_t;

struct zone_file_t;

// The records of the file tags a zone document listed, in their order, each
// with its run state unset.
file_list_t make_file_list(std::vector<zone_file_t>&& tags);

// The loader hands records out as opaque handles.
inline const upd_finfo_t* to_handle(const file_info_t* f) { return reinterpret_cast<const upd_finfo_t*>(f); }
inline const file_info_t* from_handle(const upd_finfo_t* h) { return reinterpret_cast<const file_info_t*>(h); }

// Bytes still to fetch for the pending entries, or for one of them.
uint64_t get_download_size(const std::vector<file_info_t*>& list);
uint64_t download_bytes(const file_info_t& entry);
uint64_t get_patches_size(const patch_list_t& list);
// Selects the first candidate for the base hash unless one is selected;
// true when the file has a selected patch.
bool find_patch_candidate(file_info_t& file, const std::string& base_hash, patch_info_t& out);
// The part after the last "/".
std::string last_path_element(const std::string& path);
// The plain content of the file stored in folder, into a file or appended
// to a buffer.
void get_unpacked_file(const boost::filesystem::path& folder, const file_info_t& file,
                       const boost::filesystem::path& destination);
void get_unpacked_buf(const boost::filesystem::path& folder, const file_info_t& file, std::vector<char>& out);
