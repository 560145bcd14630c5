#include "engine/repository/bspatch.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include <boost/algorithm/string/predicate.hpp>

#include "common/exceptions.hpp"
#include "common/file-hash.hpp"
#include "common/logger.hpp"
#include "common/lzma.hpp"

namespace {

constexpr uint64_t header_size = 32;
// Largest piece handed to one read or write call; Linux moves at most about
// 2 GiB per call.
constexpr size_t io_piece = size_t(1) << 30;
// Read buffer of each patch block.
constexpr uint64_t block_buffer_size = uint64_t(1) << 20;

// ---------------------------------------------------------------------------
// The core: header checks and the control records, on buffers.

struct header_t {
  bool pairs = false;
  uint64_t control_size = 0;
  uint64_t diff_size = 0;
  uint64_t extra_size = 0;
  uint64_t new_size = 0;
};

// Checks the header against the patch size. Every new byte comes from the
// diff or the extra block and both must be used up, so a new size other than
// their sum can never apply; refusing it here also keeps the new buffer
// within the size of the patch.
int parse_header(const unsigned char* head, uint64_t patch_size, header_t& h) {
  if (patch_size < header_size) return bspatch_corrupt_patch;
  if (std::memcmp(head, "BSDIFF40", 8) == 0) {
    h.pairs = false;
  } else if (std::memcmp(head, "BSDIFF30", 8) == 0 || std::memcmp(head, "QSUFDIFF", 8) == 0) {
    h.pairs = true;
  } else {
    return bspatch_corrupt_patch;
  }
  const int64_t x = decode_patch_int(head + 8);
  const int64_t y = decode_patch_int(head + 16);
  const int64_t z = decode_patch_int(head + 24);
  if (x < 0 || y < 0 || z < 0) return bspatch_corrupt_patch;
  const uint64_t body = patch_size - header_size;
  if (uint64_t(x) > body || uint64_t(y) > body - uint64_t(x)) return bspatch_corrupt_patch;
  const uint64_t rest = body - uint64_t(x) - uint64_t(y);
  if (h.pairs && rest != 0) return bspatch_corrupt_patch;
  h.control_size = uint64_t(x);
  h.diff_size = uint64_t(y);
  h.extra_size = h.pairs ? 0 : rest;
  h.new_size = uint64_t(z);
  if (h.new_size != h.diff_size + h.extra_size) return bspatch_corrupt_patch;
  // An empty block cannot be read, not even at the final check that it is
  // used up.
  if (h.control_size == 0 || h.diff_size == 0 || (!h.pairs && h.extra_size == 0)) return bspatch_corrupt_patch;
  return bspatch_success;
}

// One block of the patch, handed out front to back.
class block_source_t {
 public:
  explicit block_source_t(uint64_t size) : left_(size) {}
  virtual ~block_source_t() = default;
  block_source_t(const block_source_t&) = delete;
  block_source_t& operator=(const block_source_t&) = delete;

  uint64_t left() const { return left_; }
  // Exactly n bytes to out; false when the block holds fewer or they cannot
  // be read.
  bool take(unsigned char* out, uint64_t n) {
    if (n > left_ || !fetch(out, n)) return false;
    left_ -= n;
    return true;
  }

 private:
  virtual bool fetch(unsigned char* out, uint64_t n) = 0;
  uint64_t left_;
};

class memory_source_t final : public block_source_t {
 public:
  explicit memory_source_t(const bspatch_block_t& block) : block_source_t(block.size), block_(block) {}

 private:
  bool fetch(unsigned char* out, uint64_t n) override { return block_.read(out, n) == int64_t(n); }
  bspatch_block_t block_;
};

// A block whose bytes come later: taking n bytes only notes where they go.
// The planned places are in the order the bytes arrive in the patch.
class planned_source_t final : public block_source_t {
 public:
  struct place_t {
    unsigned char* at;
    uint64_t size;
  };
  explicit planned_source_t(uint64_t size) : block_source_t(size) {}
  const std::vector<place_t>& places() const { return places_; }

 private:
  bool fetch(unsigned char* out, uint64_t n) override {
    if (n > 0) places_.push_back({out, n});
    return true;
  }
  std::vector<place_t> places_;
};

// new[i] += old[i] modulo 256: sixteen bytes at a time where SSE2 is there
// (every x86-64), then eight at a time: the low seven bits of each byte are
// added without carries between bytes, the top bits by xor.
void add_bytes(unsigned char* out, const unsigned char* old, uint64_t n) {
  constexpr uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr uint64_t high = 0x8080808080808080ULL;
  uint64_t i = 0;
#ifdef __SSE2__
  for (; i + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(old + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_add_epi8(a, b));
  }
#endif
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, out + i, 8);
    std::memcpy(&b, old + i, 8);
    const uint64_t sum = ((a & low7) + (b & low7)) ^ ((a ^ b) & high);
    std::memcpy(out + i, &sum, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<unsigned char>(out[i] + old[i]);
}

// Runs the control records. out holds h.new_size bytes; old_size is below
// 2^63. Positions are checked before every copy and every addition is checked
// for overflow, so no record can reach outside old or out.
int apply_records(const header_t& h, const unsigned char* old, uint64_t old_size, unsigned char* out,
                  block_source_t& control, block_source_t& diff, block_source_t* extra) {
  const uint64_t new_size = h.new_size;
  const uint64_t record_size = h.pairs ? 16 : 24;
  const int64_t old_end = static_cast<int64_t>(old_size);
  int64_t old_pos = 0;
  uint64_t new_pos = 0;
  unsigned char record[24];
  while (new_pos < new_size) {
    if (!control.take(record, record_size)) return bspatch_corrupt_patch;
    const int64_t length = decode_patch_int(record);
    int64_t extra_length = 0, seek = 0;
    if (h.pairs) {
      seek = decode_patch_int(record + 8);
      if (__builtin_add_overflow(old_pos, seek, &old_pos)) return bspatch_corrupt_patch;
    } else {
      extra_length = decode_patch_int(record + 8);
      seek = decode_patch_int(record + 16);
    }

    if (length < 0 || uint64_t(length) > new_size - new_pos) return bspatch_corrupt_patch;
    int64_t next_old_pos = 0;
    if (__builtin_add_overflow(old_pos, length, &next_old_pos)) return bspatch_corrupt_patch;
    if (!diff.take(out + new_pos, uint64_t(length))) return bspatch_corrupt_patch;
    // Only the part of [old_pos, next_old_pos) inside the old file is added.
    const int64_t from = std::max<int64_t>(old_pos, 0);
    const int64_t to = std::min(next_old_pos, old_end);
    if (from < to) add_bytes(out + new_pos + uint64_t(from - old_pos), old + from, uint64_t(to - from));
    old_pos = next_old_pos;
    new_pos += uint64_t(length);

    if (!h.pairs) {
      if (extra_length < 0 || uint64_t(extra_length) > new_size - new_pos) return bspatch_corrupt_patch;
      if (!extra->take(out + new_pos, uint64_t(extra_length))) return bspatch_corrupt_patch;
      new_pos += uint64_t(extra_length);
      if (__builtin_add_overflow(old_pos, seek, &old_pos)) return bspatch_corrupt_patch;
    }
  }
  if (control.left() != 0 || diff.left() != 0 || (extra && extra->left() != 0)) return bspatch_corrupt_patch;
  return bspatch_success;
}

// ---------------------------------------------------------------------------
// File handling around the core.

bool read_all_at(int fd, unsigned char* out, uint64_t n, uint64_t offset) {
  while (n > 0) {
    const ssize_t got = ::pread(fd, out, static_cast<size_t>(std::min<uint64_t>(n, io_piece)), off_t(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= uint64_t(got);
    offset += uint64_t(got);
  }
  return true;
}

bool write_all(int fd, const unsigned char* data, uint64_t n) {
  while (n > 0) {
    const ssize_t put = ::write(fd, data, static_cast<size_t>(std::min<uint64_t>(n, io_piece)));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    data += put;
    n -= uint64_t(put);
  }
  return true;
}

// A block of a patch file, read through a buffer; large pieces go straight
// to their destination.
class file_source_t final : public block_source_t {
 public:
  file_source_t(int fd, uint64_t offset, uint64_t size) : block_source_t(size), fd_(fd), next_(offset), unread_(size) {}

  bool allocate() {
    capacity_ = std::min(unread_, block_buffer_size);
    buffer_.reset(new (std::nothrow) unsigned char[capacity_ + 1]);
    return buffer_ != nullptr;
  }

 private:
  bool fetch(unsigned char* out, uint64_t n) override {
    const uint64_t buffered = std::min(n, filled_ - used_);
    if (buffered > 0) std::memcpy(out, buffer_.get() + used_, buffered);
    used_ += buffered;
    out += buffered;
    n -= buffered;
    if (n == 0) return true;
    if (n >= capacity_) return read_file(out, n);
    const uint64_t want = std::min(capacity_, unread_);
    if (n > want || !read_file(buffer_.get(), want)) return false;
    filled_ = want;
    std::memcpy(out, buffer_.get(), n);
    used_ = n;
    return true;
  }

  bool read_file(unsigned char* out, uint64_t n) {
    if (n > unread_ || !read_all_at(fd_, out, n, next_)) return false;
    next_ += n;
    unread_ -= n;
    return true;
  }

  int fd_;
  uint64_t next_;    // file offset of the first byte not yet read
  uint64_t unread_;  // bytes of the block not yet read from the file
  std::unique_ptr<unsigned char[]> buffer_;
  uint64_t capacity_ = 0;
  uint64_t filled_ = 0;
  uint64_t used_ = 0;
};

// The whole old file, read from its start.
int read_old_file(int fd, std::unique_ptr<unsigned char[]>& data, uint64_t& size) {
  if (::lseek(fd, 0, SEEK_SET) < 0) return bspatch_read_old;
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0 || ::lseek(fd, 0, SEEK_SET) < 0) return bspatch_read_old;
  size = uint64_t(end);
  if (size >= std::numeric_limits<size_t>::max()) return bspatch_read_old;
  data.reset(new (std::nothrow) unsigned char[size + 1]);
  if (!data || !read_all_at(fd, data.get(), size, 0)) return bspatch_read_old;
  return bspatch_success;
}

// A descriptor closed when the scope ends.
class fd_guard_t {
 public:
  explicit fd_guard_t(int fd) : fd_(fd) {}
  ~fd_guard_t() {
    if (fd_ >= 0) ::close(fd_);
  }
  fd_guard_t(const fd_guard_t&) = delete;
  fd_guard_t& operator=(const fd_guard_t&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

const char* bspatch_error_text(int code) {
  switch (code) {
    case bspatch_success: return "Operation success!";
    case bspatch_null_input: return "Error input data (NULL pointer)";
    case bspatch_runtime: return "Error runtime algorithm";
    case bspatch_corrupt_patch: return "Corrupt patch";
    case bspatch_read_old: return "Error read old file";
    case bspatch_allocate: return "Error allocate memory ";
    case bspatch_write_new: return "Error write out file";
    case bspatch_read_new: return "Error read new file";
    case bspatch_read_patch: return "Error read patch file";
    default: return "Unknow error";
  }
}

int64_t decode_patch_int(const unsigned char* bytes) {
  uint64_t magnitude = bytes[7] & 0x7f;
  for (int i = 6; i >= 0; --i) magnitude = (magnitude << 8) | bytes[i];
  const int64_t value = static_cast<int64_t>(magnitude);
  return (bytes[7] & 0x80) ? -value : value;
}

int64_t bspatch_block_t::read(unsigned char* out, uint64_t n) {
  if (size == 0 || !data) return -1;
  const uint64_t count = std::min(n, size - position);
  if (count > 0) std::memcpy(out, data + position, count);
  position += count;
  return static_cast<int64_t>(count);
}

int bspatch_fd(int old_fd, int new_fd, int patch_fd) {
  const off_t end = ::lseek(patch_fd, 0, SEEK_END);
  if (end < 0 || ::lseek(patch_fd, 0, SEEK_SET) < 0) return bspatch_runtime;
  const uint64_t patch_size = uint64_t(end);
  unsigned char head[header_size];
  if (patch_size < header_size || !read_all_at(patch_fd, head, header_size, 0)) return bspatch_corrupt_patch;
  header_t h;
  int code = parse_header(head, patch_size, h);
  if (code != bspatch_success) return code;

  file_source_t control(patch_fd, header_size, h.control_size);
  file_source_t diff(patch_fd, header_size + h.control_size, h.diff_size);
  file_source_t extra(patch_fd, header_size + h.control_size + h.diff_size, h.extra_size);
  if (!control.allocate() || !diff.allocate() || (!h.pairs && !extra.allocate())) return bspatch_allocate;

  std::unique_ptr<unsigned char[]> old;
  uint64_t old_size = 0;
  code = read_old_file(old_fd, old, old_size);
  if (code != bspatch_success) return code;

  std::unique_ptr<unsigned char[]> out(new (std::nothrow) unsigned char[h.new_size + 1]);
  if (!out) return bspatch_allocate;
  code = apply_records(h, old.get(), old_size, out.get(), control, diff, h.pairs ? nullptr : &extra);
  if (code != bspatch_success) return code;
  if (!write_all(new_fd, out.get(), h.new_size)) return bspatch_write_new;
  return bspatch_success;
}

namespace {

// A private mapping, unmapped when the scope ends: the old file read in place
// (the engine's base is a file of its own work folder, which nothing else
// changes), or zeroed memory for the new one, its pages made at once.
class mapping_t {
 public:
  mapping_t() = default;
  ~mapping_t() { reset(); }
  mapping_t(const mapping_t&) = delete;
  mapping_t& operator=(const mapping_t&) = delete;

  bool map_file(int fd, uint64_t size) {
    return map(size, PROT_READ, MAP_PRIVATE, fd);
  }
  bool map_zeroed(uint64_t size) {
    return map(size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1);
  }
  unsigned char* get() const { return static_cast<unsigned char*>(data_); }
  void reset() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
  }

 private:
  bool map(uint64_t size, int protection, int flags, int fd) {
    reset();
    if (size == 0 || size >= std::numeric_limits<size_t>::max()) return false;
    void* p = ::mmap(nullptr, size_t(size), protection, flags, fd, 0);
    if (p == MAP_FAILED) return false;
    data_ = p;
    size_ = size_t(size);
    return true;
  }
  void* data_ = nullptr;
  size_t size_ = 0;
};

// Old and new files up to this size the packed applier holds on the heap,
// larger ones mapped: removing a mapping in a process of several threads
// interrupts every processor they run on, which costs more than reading a
// small file.
constexpr uint64_t max_heap_file = uint64_t(256) << 10;

// Largest control block the packed applier holds in memory; a patch with a
// larger one is unpacked to a file first.
constexpr uint64_t max_held_control = uint64_t(4) << 20;

// Ends the decoding of a packed patch early with a result code.
struct packed_stop_t {
  int code;
};

// The packed patch as it is decoded: the header, then the control block kept
// in memory; once both are in, the records are run with the diff and extra
// blocks planned (the new file starts zeroed, diff regions hold the old
// bytes), and then every diff and extra byte arriving is added at its place.
class packed_apply_t {
 public:
  explicit packed_apply_t(int old_fd) : old_fd_(old_fd) {}

  void set_patch_size(uint64_t size) { patch_size_ = size; }
  // The control block is too large to be held: the caller unpacks the patch.
  bool control_too_large() const { return head_filled_ == header_size && h_.control_size > max_held_control; }

  void take(const unsigned char* data, size_t n) {
    while (n > 0) {
      size_t used = 0;
      if (head_filled_ < header_size) {
        used = static_cast<size_t>(std::min<uint64_t>(n, header_size - head_filled_));
        std::memcpy(head_ + head_filled_, data, used);
        head_filled_ += used;
        if (head_filled_ == header_size) start();
      } else if (control_.size() < h_.control_size) {
        used = static_cast<size_t>(std::min<uint64_t>(n, h_.control_size - control_.size()));
        control_.insert(control_.end(), data, data + used);
        if (control_.size() == h_.control_size) plan();
      } else {
        used = fill(data, n);
      }
      data += used;
      n -= used;
    }
  }

  // The new content once every byte came in.
  // The new content (new_size() bytes) once every byte came in; null on
  // failure.
  const unsigned char* finish(int& code) {
    code = head_filled_ < header_size || places_left() ? bspatch_corrupt_patch : bspatch_success;
    return code == bspatch_success ? out_data_ : nullptr;
  }
  uint64_t new_size() const { return h_.new_size; }

 private:
  void start() {
    const int code = parse_header(head_, patch_size_, h_);
    if (code != bspatch_success) throw packed_stop_t{code};
    if (h_.control_size > max_held_control) throw packed_stop_t{bspatch_allocate};
    control_.reserve(static_cast<size_t>(h_.control_size));
    diff_.reset(new planned_source_t(h_.diff_size));
    extra_.reset(new planned_source_t(h_.extra_size));
  }

  void plan() {
    const unsigned char* old = nullptr;
    const off_t end = ::lseek(old_fd_, 0, SEEK_END);
    if (end < 0) throw packed_stop_t{bspatch_read_old};
    old_size_ = uint64_t(end);
    if (old_size_ > max_heap_file && old_map_.map_file(old_fd_, old_size_)) {
      old = old_map_.get();
    } else {
      // An empty old file cannot be mapped; neither can some others.
      const int code = read_old_file(old_fd_, old_read_, old_size_);
      if (code != bspatch_success) throw packed_stop_t{code};
      old = old_read_.get();
    }
    if (h_.new_size <= max_heap_file) {
      out_heap_.reset(new (std::nothrow) unsigned char[size_t(h_.new_size) + 1]());
      out_data_ = out_heap_.get();
    } else if (out_.map_zeroed(h_.new_size + 1)) {
      out_data_ = out_.get();
    }
    if (!out_data_) throw packed_stop_t{bspatch_allocate};
    memory_source_t control(bspatch_block_t{control_.data(), 0, h_.control_size});
    const int code = apply_records(h_, old, old_size_, out_data_, control, *diff_, h_.pairs ? nullptr : extra_.get());
    if (code != bspatch_success) throw packed_stop_t{code};
    old_map_.reset();
    old_read_.reset();
    place_ = diff_->places().begin();
    place_end_ = diff_->places().end();
    planned_ = true;
  }

  // Adds arriving diff, then extra, bytes at their planned places.
  size_t fill(const unsigned char* data, size_t n) {
    size_t used = 0;
    while (used < n) {
      if (place_ == place_end_) {
        if (in_extra_ || h_.pairs) throw packed_stop_t{bspatch_corrupt_patch};
        in_extra_ = true;
        place_ = extra_->places().begin();
        place_end_ = extra_->places().end();
        offset_ = 0;
        continue;
      }
      const uint64_t count = std::min<uint64_t>(place_->size - offset_, n - used);
      add_bytes(place_->at + offset_, data + used, count);
      used += static_cast<size_t>(count);
      offset_ += count;
      if (offset_ == place_->size) {
        ++place_;
        offset_ = 0;
      }
    }
    return used;
  }

  bool places_left() const {
    if (!planned_ || place_ != place_end_) return true;
    return !h_.pairs && !in_extra_ && !extra_->places().empty();
  }

  int old_fd_;
  uint64_t patch_size_;
  unsigned char head_[header_size] = {};
  uint64_t head_filled_ = 0;
  header_t h_;
  std::vector<unsigned char> control_;
  mapping_t old_map_, out_;
  std::unique_ptr<unsigned char[]> old_read_, out_heap_;
  // The new content: in out_heap_ or out_.
  unsigned char* out_data_ = nullptr;
  uint64_t old_size_ = 0;
  std::unique_ptr<planned_source_t> diff_, extra_;
  std::vector<planned_source_t::place_t>::const_iterator place_, place_end_;
  uint64_t offset_ = 0;
  bool planned_ = false;
  bool in_extra_ = false;
};

}  // namespace

int bspatch_file(const char* old_path, const char* new_path, const char* patch_path) {
  if (!old_path || !new_path || !patch_path) return bspatch_null_input;
  const fd_guard_t old_fd(::open(old_path, O_RDONLY | O_CLOEXEC));
  if (old_fd.get() < 0) return bspatch_read_old;
  const fd_guard_t patch_fd(::open(patch_path, O_RDONLY | O_CLOEXEC));
  if (patch_fd.get() < 0) return bspatch_read_patch;
  const fd_guard_t new_fd(::open(new_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (new_fd.get() < 0) return bspatch_write_new;
  return bspatch_fd(old_fd.get(), new_fd.get(), patch_fd.get());
}

int bspatch_buf(FILE* old_file, std::vector<char>& out, const std::vector<char>& patch) {
  if (!old_file) return bspatch_null_input;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(patch.data());
  header_t h;
  int code = parse_header(bytes, patch.size(), h);
  if (code != bspatch_success) return code;

  memory_source_t control(bspatch_block_t{bytes + header_size, 0, h.control_size});
  memory_source_t diff(bspatch_block_t{bytes + header_size + h.control_size, 0, h.diff_size});
  memory_source_t extra(bspatch_block_t{bytes + header_size + h.control_size + h.diff_size, 0, h.extra_size});

  const int fd = ::fileno(old_file);
  if (fd < 0) return bspatch_read_old;
  std::unique_ptr<unsigned char[]> old;
  uint64_t old_size = 0;
  code = read_old_file(fd, old, old_size);
  if (code != bspatch_success) return code;

  // The new content is built in place behind what out already holds.
  const size_t base = out.size();
  try {
    out.resize(base + h.new_size);
  } catch (const std::exception&) {
    return bspatch_allocate;
  }
  code = apply_records(h, old.get(), old_size, reinterpret_cast<unsigned char*>(out.data()) + base, control,
                       diff, h.pairs ? nullptr : &extra);
  if (code != bspatch_success) out.resize(base);
  return code;
}

int bspatch_packed_file(const char* old_path, const char* new_path, const char* packed_patch_path) {
  if (!old_path || !new_path || !packed_patch_path) return bspatch_null_input;
  const fd_guard_t old_fd(::open(old_path, O_RDONLY | O_CLOEXEC));
  if (old_fd.get() < 0) return bspatch_read_old;
  const fd_guard_t new_fd(::open(new_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (new_fd.get() < 0) return bspatch_write_new;
  packed_apply_t apply(old_fd.get());
  try {
    common::lzma::unpack_to_sink(
        packed_patch_path, [&](uint64_t size) { apply.set_patch_size(size); },
        [&](const unsigned char* data, size_t n) { apply.take(data, n); });
  } catch (const packed_stop_t& stop) {
    if (!apply.control_too_large()) return stop.code;
    // A control block that large is rare: the plain patch goes to a file.
    const std::string plain = std::string(new_path) + ".plain-patch";
    struct remover_t {
      const std::string& path;
      ~remover_t() { ::unlink(path.c_str()); }
    } remover{plain};
    common::lzma::unpack(packed_patch_path, plain.c_str());
    const fd_guard_t patch_fd(::open(plain.c_str(), O_RDONLY | O_CLOEXEC));
    if (patch_fd.get() < 0) return bspatch_read_patch;
    return bspatch_fd(old_fd.get(), new_fd.get(), patch_fd.get());
  }
  int code = bspatch_success;
  const unsigned char* out = apply.finish(code);
  if (!out) return code;
  if (!write_all(new_fd.get(), out, apply.new_size())) return bspatch_write_new;
  return bspatch_success;
}

namespace {

// The hash check and the log lines around one applier.
template <class Apply>
bool apply_and_check(const std::string& old_path, const std::string& expected_hash, const std::string& new_path,
                     const std::string* shown_old_path, Apply apply) {
  VTLOG(debug_short) << "[Bs-Patch] " << "Patching file " << (shown_old_path ? *shown_old_path : old_path);
  const int code = apply();
  if (code != bspatch_success) {
    VTLOG(error) << "[ BSdiff ] " << "Error BSpatch: " << bspatch_error_text(code);
    return false;
  }
  if (!boost::iequals(common::get_file_hash_fast(new_path), expected_hash)) {
    VTLOG(error) << "[Bs-Patch] " << "Invalid hash new file " << new_path;
    return false;
  }
  VTLOG(debug_short) << "[ Loader ] " << "Patch file successful! New file " << new_path;
  return true;
}

}  // namespace

bool apply_packed_patch(const std::string& old_path, const std::string& packed_patch_path,
                        const std::string& expected_hash, const std::string& new_path,
                        const std::string* shown_old_path) {
  try {
    return apply_and_check(old_path, expected_hash, new_path, shown_old_path, [&] {
      return bspatch_packed_file(old_path.c_str(), new_path.c_str(), packed_patch_path.c_str());
    });
  } catch (const common::lzma_error&) {
    throw;
  } catch (...) {
    return false;
  }
}

bool apply_patch(const std::string& old_path, const std::string& patch_path, const std::string& expected_hash,
                 const std::string& new_path, const std::string* shown_old_path) {
  try {
    return apply_and_check(old_path, expected_hash, new_path, shown_old_path, [&] {
      return bspatch_file(old_path.c_str(), new_path.c_str(), patch_path.c_str());
    });
  } catch (...) {
    return false;
  }
}

bool apply_patch_copy(std::string old_path, std::string patch_path, std::string expected_hash,
                      std::string new_path) {
  return apply_patch(old_path, patch_path, expected_hash, new_path);
}
