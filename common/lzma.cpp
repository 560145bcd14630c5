#include "common/lzma.hpp"

#include "common/exceptions.hpp"

namespace common {
namespace lzma {

size_t get_unpacked_size(const unsigned char*, size_t) { BOOST_THROW_EXCEPTION(lzma_error()); }
size_t unpack(const unsigned char*, size_t, std::vector<char>&) { BOOST_THROW_EXCEPTION(lzma_error()); }
size_t pack(const unsigned char*, size_t, std::vector<char>&) { BOOST_THROW_EXCEPTION(lzma_error()); }
void unpack(const char*, std::vector<char>&) { BOOST_THROW_EXCEPTION(lzma_error()); }
void unpack(const char*, const char*) { BOOST_THROW_EXCEPTION(lzma_error()); }
void pack_to_file(const unsigned char*, size_t, const char*) { BOOST_THROW_EXCEPTION(lzma_error()); }
void pack(const char*, const char*) { BOOST_THROW_EXCEPTION(lzma_error()); }

}  // namespace lzma
}  // namespace common
