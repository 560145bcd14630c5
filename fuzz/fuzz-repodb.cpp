// repodb.xml: loading keeps no entry whose path leaves the repository, and
// what a load keeps survives a save and a second load unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/algorithm/string/split.hpp>

#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "fuzz/fuzz-support.hpp"

namespace {

// What a kept path must be, written apart from the loader's own check so
// that a fault in one is not repeated here: "" (an entry without a file), or
// "/" and then one or more elements joined by "/", none of them empty, "."
// or "..", none holding a NUL byte. Split on every "/", such a path gives an
// empty piece before the first "/" and then exactly its elements.
bool element_stays_inside(const std::string& element) {
  return !element.empty() && element != "." && element != ".." &&
         std::find(element.begin(), element.end(), '\0') == element.end();
}

bool inside_repository(const std::string& path) {
  if (path.empty()) return true;
  std::vector<std::string> pieces;
  boost::split(pieces, path, [](char c) { return c == '/'; });
  if (pieces.size() < 2 || !pieces.front().empty()) return false;
  return std::all_of(pieces.begin() + 1, pieces.end(), element_stays_inside);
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
