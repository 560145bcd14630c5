// Helpers shared by the fuzz targets: a scratch directory of the process,
// files written into it, and quiet libxml2 error reporting.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "engine/zone-xml/zone-xml.hpp"

namespace fuzz_support {

// A private directory made on first use below $TMPDIR (else /tmp) and
// removed when the process exits normally.
const std::string& scratch_dir();

// Writes the bytes as scratch_dir()/name and returns the path.
std::string write_scratch(const std::string& name, const uint8_t* data, size_t size);

// The patch targets' input: two bytes of old-file length (little-endian),
// the old file, then the patch; a length past the end takes what is there.
struct patch_input_t {
  const uint8_t* old;
  size_t old_size;
  const uint8_t* patch;
  size_t patch_size;
};
// False when the input is too short to hold the length.
bool split_patch_input(const uint8_t* data, size_t size, patch_input_t& input);

// Keeps libxml2 from printing every parse error; its error records stay.
void quiet_libxml();

// The node bound of the targets' verified loads: low enough that the check
// of a document before its tree is built runs on most inputs.
constexpr uint64_t k_fuzz_node_limit = 64;

// One run of a zone document target: the bytes become the file `name`, which
// the document type loads as the engine does, verified under the targets'
// node bound; then it loads it unverified, checks its signature and hands
// itself to each reader in turn. A reader that throws ends only itself.
template <class Doc>
void zone_document(const std::string& name, const uint8_t* data, size_t size,
                   std::initializer_list<std::function<void(Doc&)>> readers) {
  quiet_libxml();
  if (unverified_node_limit() != k_fuzz_node_limit) set_unverified_node_limit(k_fuzz_node_limit);
  const std::string path = write_scratch(name, data, size);
  try {
    Doc verified(path, true);
  } catch (const std::exception&) {
  }
  std::unique_ptr<Doc> doc;
  try {
    doc.reset(new Doc(path, false));
    (void)doc->check_sign();
  } catch (const std::exception&) {
    return;
  }
  for (const auto& read : readers) {
    try {
      read(*doc);
    } catch (const std::exception&) {
    }
  }
}

}  // namespace fuzz_support
