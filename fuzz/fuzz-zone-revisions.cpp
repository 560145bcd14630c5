// revisions.xml: load, signature check, the revision list and the common
// files.
#include <cstddef>
#include <cstdint>
#include "fuzz/fuzz-support.hpp"
#include "engine/zone-xml/revisions_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::zone_document<revisions_xml_t>("revisions.xml", data, size,
                                               {[](revisions_xml_t& doc) { (void)doc.get_revisions_list(); },
                                                [](revisions_xml_t& doc) { (void)doc.get_files(); }});
  return 0;
}
