#include "common/lzma.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <boost/iostreams/device/mapped_file.hpp>
#include <lzma.h>

#include "common/exceptions.hpp"
#include "common/file-io.hpp"
#include "common/logger.hpp"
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

// Output step of the decoder.
constexpr size_t step_size = 4096;
// The announced size is outside input: up front reserve no more than what a
// plausible ratio to the packed length gives; the vector grows past it when
// the stream really delivers more.
constexpr size_t reserve_ratio = 16;
constexpr size_t reserve_slack = 64 * 1024;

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
    return lzma_raw_decoder(&stream.strm, filters) == LZMA_OK;
  }
  stream_t stream;
};

uint64_t read_le64(const unsigned char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}

void throw_decompress_error(int code) {
  BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("unable to decompress buffer") << tag_lzma_code(code));
}

// Writes the bytes as the whole target, an empty one included.
void write_target(const char* path, const std::vector<char>& bytes) {
  if (!bytes.empty()) {
    vector2file(path, bytes);
    return;
  }
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) {
    BOOST_THROW_EXCEPTION(sys_api_error() << tag_path(path_to_string(path)) << tag_errno_code(errno)
                                          << tag_error_desc_c("cannot create file"));
  }
  ::close(fd);
}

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
  const uint64_t bound = static_cast<uint64_t>(packed) * reserve_ratio + reserve_slack;
  const uint64_t want = out.size() + std::min(unpacked, bound);
  if (want <= out.max_size()) out.reserve(static_cast<size_t>(want));

  dec_state_t dec;
  if (!dec.init(data, unpacked)) {
    BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("unable to allocate properties"));
  }
  lzma_stream& strm = dec.stream.strm;
  strm.next_in = data + header_size;
  strm.avail_in = packed;

  unsigned char buf[step_size];
  uint64_t remaining = unpacked;
  while (remaining > 0) {
    const size_t ask = static_cast<size_t>(std::min<uint64_t>(remaining, step_size));
    strm.next_out = buf;
    strm.avail_out = ask;
    const size_t in_before = strm.avail_in;
    const lzma_ret ret = lzma_code(&strm, LZMA_RUN);
    const size_t produced = ask - strm.avail_out;
    if (ret != LZMA_OK && ret != LZMA_STREAM_END) throw_decompress_error(ret);
    out.insert(out.end(), reinterpret_cast<const char*>(buf), reinterpret_cast<const char*>(buf) + produced);
    remaining -= produced;
    if (remaining == 0) break;
    // The stream ended (its end marker, for an unknown size) or the input ran
    // out before the announced size: no further step can deliver it.
    if (ret == LZMA_STREAM_END || (produced == 0 && (strm.avail_in == 0 || strm.avail_in == in_before))) {
      throw_decompress_error(ret);
    }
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
  try {
    boost::system::error_code ec;
    const boost::filesystem::file_status st = boost::filesystem::status(path, ec);
    if (!boost::filesystem::exists(st)) {
      VTLOG(error) << "[  Lzma  ] " << "File " << path_to_string(path) << " not exists";
      BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc("File not exists!"));
    }
    // An empty file cannot be mapped; a short one has no header anyway.
    if (boost::filesystem::is_regular_file(st) && boost::filesystem::file_size(path) < header_size) {
      BOOST_THROW_EXCEPTION(lzma_error() << tag_error_desc_c("cannot get uncompressed size, header is too small"));
    }
    boost::iostreams::mapped_file_source file(path);
    const unsigned char* data = reinterpret_cast<const unsigned char*>(file.data());
    size_t length = file.size();
    if (length > 0 && data[0] == 0x00) {
      ++data;
      --length;
    }
    unpack(data, length, out);
  } catch (const exception_base&) {
    throw;
  } catch (const std::exception& e) {
    // Boost throws its file-system and mapping failures wrapped as
    // boost::exceptions without our tags: they get their text as description.
    BOOST_THROW_EXCEPTION(::boost::enable_error_info(std::exception()) << tag_error_desc(e.what()));
  }
}

void unpack(const char* source, const char* target) {
  VTLOG(debug_short) << "[  Lzma  ] " << "Decompress file " << path_to_string(source) << " to "
                     << path_to_string(target);
  std::vector<char> bytes;
  unpack(source, bytes);
  write_target(target, bytes);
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
