// repodb.xml: loading keeps no entry whose path leaves the repository, and
// what a load keeps survives a save and a second load unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "fuzz/fuzz-support.hpp"
#include "engine/zone-xml/zone-xml.hpp"

namespace {

bool inside_repository(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] != '/') return false;
  try {
    check_zone_file_name(path.substr(1));
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::write_scratch("repodb.xml", data, size);
  const std::string dir = fuzz_support::scratch_dir();
  repodb_t db;
  if (!db.load(dir)) return 0;
  for (const auto& entry : db.by_hash()) {
    if (!inside_repository(entry.second.path)) std::abort();
  }
  db.save(dir);
  repodb_t again;
  if (!again.load(dir) || again.by_hash().size() != db.by_hash().size()) std::abort();
  for (const auto& entry : db.by_hash()) {
    const auto it = again.by_hash().find(entry.first);
    if (it == again.by_hash().end() || it->second.path != entry.second.path ||
        it->second.current_hash != entry.second.current_hash) {
      std::abort();
    }
  }
  return 0;
}
