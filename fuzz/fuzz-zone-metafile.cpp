// metafile.xml: load with every product read, then the signature check.
#include <cstddef>
#include <cstdint>
#include "fuzz/fuzz-support.hpp"
#include "engine/zone-xml/metafile_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::zone_document<metafile_xml_t>("metafile.xml", data, size, {});
  return 0;
}
