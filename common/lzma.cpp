#include "common/lzma.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/iostreams/device/mapped_file.hpp>
#include <lzma.h>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
#include "common/temp-names.hpp"
#include "common/utilities.hpp"

namespace common {
namespace lzma {
namespace {

void* lzma_alloc_malloc(void*, size_t count, size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  return std::malloc(count * size);
}
void lzma_alloc_free(void*, void* p) { std::free(p); }

const lzma_allocator g_lzma_alloc = {&lzma_alloc_malloc, &lzma_alloc_free, nullptr};

// Output step of the decoder into memory.
constexpr size_t step_size = 4096;
// Output step of the decoder into a file, and the pieces in which a packed
// file is read.
constexpr size_t file_step_size = 64 * 1024;
constexpr size_t input_piece = 64 * 1024;
// The announced size is outside input: up front reserve no more than what a
// plausible ratio to the packed length gives; the vector grows past it when
// the stream really delivers more.
constexpr size_t reserve_ratio = 16;
constexpr size_t reserve_slack = 64 * 1024;
// The most memory a header may make the decoder take (the dictionary, for
// the most part): far above what any real packer's settings need.
constexpr uint64_t max_decoder_memory = uint64_t(256) << 20;

// Packing settings.
constexpr uint32_t pack_dict_size = 1u << 24;
constexpr uint32_t pack_lc = 3, pack_lp = 0, pack_pb = 2;
constexpr uint32_t pack_nice_len = 32, pack_depth = 32;

// One coder stream, always ended on the way out.
struct stream_t {
  stream_t() : strm(LZMA_STREAM_INIT) { strm.allocator = &g_lzma_alloc; }
  ~stream_t() { lzma_end(&strm); }
  stream_t(const stream_t&) = delete;
  stream_t& operator=(const stream_t&) = delete;
  lzma_stream strm;
};

// The decoder state from the 5 property bytes and the announced size; false
// when the coder refuses them.
struct dec_state_t {
  bool init(const unsigned char* props, uint64_t unpacked_size) {
    const unsigned byte = props[0];
    if (byte >= 9 * 5 * 5) return false;
    lzma_options_lzma opt;
    std::memset(&opt, 0, sizeof(opt));
    opt.lc = byte % 9;
    opt.lp = (byte / 9) % 5;
    opt.pb = byte / 45;
    uint32_t dict = static_cast<uint32_t>(props[1]) | static_cast<uint32_t>(props[2]) << 8 |
                    static_cast<uint32_t>(props[3]) << 16 | static_cast<uint32_t>(props[4]) << 24;
    // Matches never reach back past the start of the output, so a dictionary
    // larger than the output is never used: do not let the header allocate it.
    if (unpacked_size < dict) dict = static_cast<uint32_t>(unpacked_size);
    opt.dict_size = std::max<uint32_t>(dict, LZMA_DICT_SIZE_MIN);
    // Our streams have no end marker; one that directly follows the
    // announced bytes is accepted, as other packers write it.
    opt.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
    lzma_set_ext_size(opt, unpacked_size);
    const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    // A header cannot make the decoder take more than the bound.
    if (lzma_raw_decoder_memusage(filters) > max_decoder_memory) return false;
    return lzma_raw_decoder(&stream.strm, filters) == LZMA_OK;
  }
  stream_t stream;
};

uint64_t read_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

[[noreturn]] void throw_decompress_error(int code) {
  BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("unable to decompress buffer") << tag_lzma_code(code));
}

// Running out of memory while decoding is a failure of the decoding.
[[noreturn]] void throw_out_of_memory() { throw_decompress_error(LZMA_MEM_ERROR); }

void init_decoder(dec_state_t& dec, const unsigned char* header, uint64_t unpacked) {
  if (!dec.init(header, unpacked)) {
    BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("unable to allocate properties"));
  }
}

// Room for the output up front, bounded by the packed length; a failure to
// get it only means that the vector grows as it goes.
void reserve_output(std::vector<char>& out, uint64_t unpacked, size_t packed) {
  const uint64_t bound = static_cast<uint64_t>(packed) * reserve_ratio + reserve_slack;
  const uint64_t want = out.size() + std::min(unpacked, bound);
  if (want > out.max_size()) return;
  try {
    out.reserve(static_cast<size_t>(want));
  } catch (const std::bad_alloc&) {
  }
}

// The decoder loop: steps of at most `step` bytes through `buf` until the
// announced size is out, each handed to `sink`. `refill` offers the stream
// more input when it has taken all it had and returns false at the end.
template <class Refill, class Sink>
void decode(lzma_stream& strm, uint64_t unpacked, unsigned char* buf, size_t step, Refill refill, Sink sink) {
  uint64_t remaining = unpacked;
  bool input_ended = false;
  while (remaining > 0) {
    if (strm.avail_in == 0 && !input_ended) input_ended = !refill();
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(remaining, step));
    strm.next_out = buf;
    strm.avail_out = ask;
    const size_t in_before = strm.avail_in;
    const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    const size_t produced = ask - strm.avail_out;
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) throw_decompress_error(ret);
    if (produced > 0) sink(buf, produced);
    remaining -= produced;
    if (remaining == 0) break;
    // The stream ended (its end marker, for an unknown size) or the input ran
    // out before the announced size: no further step can deliver it.
    if (ret == LZMA_STREAM_END ||
        (produced == 0 && (strm.avail_in == in_before || (strm.avail_in == 0 && input_ended)))) {
      throw_decompress_error(ret);
    }
  }
}

// A packed file read in pieces: its header, past one leading 0x00 byte, and
// the decoder made from it with the first bytes of the stream offered.
struct packed_file_t {
  explicit packed_file_t(const char* path) : file(path), input(new unsigned char[input_piece]) {
    const unsigned char* data = input.get();
    size_t length = file.read_full(input.get(), input_piece);
    if (length > 0 && data[0] == 0x00) {
      ++data;
      --length;
    }
    unpacked = get_unpacked_size(data, length);
    const uint64_t skipped = static_cast<uint64_t>(data - input.get());
    packed = file.size() > skipped + header_size ? file.size() - skipped - header_size : 0;
    init_decoder(dec, data, unpacked);
    dec.stream.strm.next_in = data + header_size;
    dec.stream.strm.avail_in = length - header_size;
  }

  template <class Sink>
  void decode_to(unsigned char* buf, size_t step, Sink sink) {
    lzma_stream& strm = dec.stream.strm;
    decode(strm, unpacked, buf, step,
           [&] {
             strm.next_in = input.get();
             strm.avail_in = file.read(input.get(), input_piece);
             return strm.avail_in > 0;
           },
           sink);
  }

  input_file_t file;
  std::unique_ptr<unsigned char[]> input;
  uint64_t unpacked = 0;
  uint64_t packed = 0;
  dec_state_t dec;
};

// Runs an unpacking file form: the system's tagged errors pass unchanged,
// running out of memory is a failure of the decoding, and other standard
// failures get their text as description.
template <class F>
void with_file_errors(F f) {
  try {
    f();
  } catch (const boost::exception&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw_out_of_memory();
  } catch (const std::exception& e) {
    BOOST_THROW_EXCEPTION(::boost::enable_error_info(std::exception()) << tag_error_desc(e.what()));
  }
}

// Logs and refuses a path that names nothing.
void require_existing(const char* path) {
  boost::system::error_code ec;
  const boost::filesystem::file_status st = boost::filesystem::status(path, ec);
  if (!boost::filesystem::exists(st)) {
    VTLOG(error) << "[  Lzma  ] " << "File " << path_to_string(path) << " not exists";
    BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc("File not exists!"));
  }
}

[[noreturn]] void throw_target_error(const std::string& path, const char* text, int err) {
  BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path) << tag_errno_code(err) << tag_error_desc_c(text));
}

// The unpacked bytes go to a new file beside the target, which replaces the
// target only when everything is written; on any failure it is removed and
// the target stays as it was.
class temp_target_t {
 public:
  explicit temp_target_t(const char* target) : target_(target) {
    for (int attempt = 0; fd_ < 0; ++attempt) {
      temp_ = name_beside(target_, unpack_temp_suffix).string();
      fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ < 0 && (errno != EEXIST || attempt >= 16)) throw_target_error(target_, "cannot create file", errno);
    }
    // A file that is replaced keeps its permissions.
    struct stat st;
    if (::stat(target, &st) == 0 && S_ISREG(st.st_mode)) ::fchmod(fd_, st.st_mode & 07777);
  }
  ~temp_target_t() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temp_.c_str());
  }
  temp_target_t(const temp_target_t&) = delete;
  temp_target_t& operator=(const temp_target_t&) = delete;

  void write(const unsigned char* data, size_t length) {
    while (length > 0) {
      const ssize_t n = ::write(fd_, data, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw_target_error(target_, "cannot write file", n < 0 ? errno : ENOSPC);
      data += n;
      length -= static_cast<size_t>(n);
    }
  }

  void commit() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw_target_error(target_, "cannot write file", errno);
    if (::rename(temp_.c_str(), target_.c_str()) != 0) throw_target_error(target_, "cannot rename file", errno);
    committed_ = true;
  }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
};

}  // namespace

size_t get_unpacked_size(const unsigned char* data, size_t length) {
  if (length < header_size) {
    BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("cannot get uncompressed size, header is too small"));
  }
  const uint64_t size = read_le64(data + 5);
  return static_cast<size_t>(size);
}

size_t unpack(const unsigned char* data, size_t length, std::vector<char>& out) {
  const uint64_t unpacked = get_unpacked_size(data, length);
  const size_t packed = length - header_size;
  reserve_output(out, unpacked, packed);
  dec_state_t dec;
  init_decoder(dec, data, unpacked);
  lzma_stream& strm = dec.stream.strm;
  strm.next_in = data + header_size;
  strm.avail_in = packed;
  unsigned char buf[step_size];
  try {
    decode(strm, unpacked, buf, step_size, [] { return false; }, [&](const unsigned char* p, size_t n) {
      out.insert(out.end(), reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(p) + n);
    });
  } catch (const std::bad_alloc&) {
    throw_out_of_memory();
  }
  return 0;
}

size_t pack(const unsigned char* data, size_t length, std::vector<char>& out) {
  out.reserve(out.size() + length / 20 * 21 + 65536);

  lzma_options_lzma opt;
  if (lzma_lzma_preset(&opt, 5)) {
    BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("unable to setup LZMA compression properties")
                                       << tag_lzma_code(LZMA_OPTIONS_ERROR));
  }
  opt.dict_size = pack_dict_size;
  opt.lc = pack_lc;
  opt.lp = pack_lp;
  opt.pb = pack_pb;
  opt.mode = LZMA_MODE_NORMAL;
  opt.mf = LZMA_MF_BT4;
  opt.nice_len = pack_nice_len;
  opt.depth = pack_depth;
  opt.ext_flags = 0;  // no end marker: the header carries the size
  lzma_set_ext_size(opt, 0);
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};

  unsigned char header[header_size];
  {
    const lzma_filter props_filter = {LZMA_FILTER_LZMA1, &opt};
    const lzma_ret ret = lzma_properties_encode(&props_filter, header);
    if (ret != LZMA_OK) {
      BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("unable to write LZMA compression properties")
                                         << tag_lzma_code(ret));
    }
  }
  uint64_t size = length;
  for (size_t i = 0; i < 8; ++i, size >>= 8) header[5 + i] = static_cast<unsigned char>(size & 0xff);

  // The header keeps the 16 MiB it always announces; the coder itself needs
  // no window beyond the input, and setting up one of 16 MiB (its match
  // finder's tables included) costs far more than packing a small file.
  // Matches never reach back past the start, so the stream decodes the same
  // under the larger dictionary of the header.
  opt.dict_size =
      static_cast<uint32_t>(std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(length, pack_dict_size)));
  stream_t enc;
  const lzma_ret init = lzma_raw_encoder(&enc.strm, filters);
  if (init == LZMA_MEM_ERROR) {
    BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("unable to create LZMA compression handle"));
  }
  if (init != LZMA_OK) {
    BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("unable to setup LZMA compression properties")
                                       << tag_lzma_code(init));
  }

  out.insert(out.end(), reinterpret_cast<const char*>(header), reinterpret_cast<const char*>(header) + header_size);

  lzma_stream& strm = enc.strm;
  strm.next_in = data;
  strm.avail_in = length;
  for (;;) {
    if (out.capacity() - out.size() < 4096) out.reserve(out.size() + std::max<size_t>(out.size() / 2, 65536));
    const size_t start = out.size();
    out.resize(out.capacity());
    strm.next_out = reinterpret_cast<uint8_t*>(out.data() + start);
    strm.avail_out = out.size() - start;
    const lzma_ret ret = lzma_code(&strm, LZMA_FINISH);
    out.resize(out.size() - strm.avail_out);
    if (ret == LZMA_STREAM_END) break;
    if (ret != LZMA_OK) {
      BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("cannon compress buffer") << tag_lzma_code(ret));
    }
  }
  return out.size();
}

void unpack(const char* path, std::vector<char>& out) {
  with_file_errors([&] {
    require_existing(path);
    packed_file_t packed(path);
    reserve_output(out, packed.unpacked, static_cast<size_t>(std::min<uint64_t>(packed.packed, SIZE_MAX)));
    unsigned char buf[step_size];
    packed.decode_to(buf, step_size, [&](const unsigned char* p, size_t n) {
      out.insert(out.end(), reinterpret_cast<const char*>(p), reinterpret_cast<const char*>(p) + n);
    });
  });
}

void unpack(const char* source, const char* target) {
  VTLOG(debug_short) << "[  Lzma  ] " << "Decompress file " << path_to_string(source) << " to "
                     << path_to_string(target);
  with_file_errors([&] {
    require_existing(source);
    packed_file_t packed(source);
    // The target is made before anything is decoded, so that a place that
    // cannot take it fails at once.
    temp_target_t out(target);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[file_step_size]);
    packed.decode_to(buf.get(), file_step_size, [&](const unsigned char* p, size_t n) { out.write(p, n); });
    out.commit();
  });
}

void unpack_to_sink(const char* source, const std::function<void(uint64_t)>& size,
                    const std::function<void(const unsigned char*, size_t)>& sink) {
  VTLOG(debug_short) << "[  Lzma  ] " << "Decompress file " << path_to_string(source) << " as it is read";
  with_file_errors([&] {
    require_existing(source);
    packed_file_t packed(source);
    size(packed.unpacked);
    std::unique_ptr<unsigned char[]> buf(new unsigned char[file_step_size]);
    packed.decode_to(buf.get(), file_step_size, sink);
  });
}

void pack_to_file(const unsigned char* data, size_t length, const char* path) {
  std::vector<char> bytes;
  pack(data, length, bytes);
  VTLOG(debug_short) << "[  Lzma  ] " << "Save data from memory to " << path_to_string(path);
  vector2file(path, bytes);
}

void pack(const char* source, const char* target) {
  VTLOG(debug_short) << "[  Lzma  ] " << "Compress file " << path_to_string(source);
  try {
    std::vector<char> bytes;
    // An empty file cannot be mapped; it packs like an empty buffer.
    if (boost::filesystem::file_size(source) == 0) {
      pack(nullptr, 0, bytes);
    } else {
      boost::iostreams::mapped_file_source file(source);
      pack(reinterpret_cast<const unsigned char*>(file.data()), file.size(), bytes);
    }
    vector2file(target, bytes);
  } catch (const exception_base&) {
    throw;
  } catch (const std::exception& e) {
    VTLOG(error) << "[  Lzma  ] " << "Error compress file! " << e.what();
    BOOST_THROW_EXCEPTION(::boost::enable_error_info(std::exception()) << tag_error_desc(e.what()));
  }
}

}  // namespace lzma
}  // namespace common
