// revision.xml: load, signature check and the file list, whole and
// filtered by architecture and platform.
#include <cstddef>
#include <cstdint>
#include "fuzz/fuzz-support.hpp"
#include "engine/zone-xml/revisions_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::zone_document<revision_xml_t>("revision.xml", data, size,
                                              {[](revision_xml_t& doc) { (void)doc.get_files(); },
                                               [](revision_xml_t& doc) { (void)doc.get_files("x86", "unix"); }});
  return 0;
}
