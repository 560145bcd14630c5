// A group file: load, signature check, timestamp and hashes.
#include <cstddef>
#include <cstdint>
#include <map>

#include "fuzz/fuzz-support.hpp"
#include "engine/zone-xml/group_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::zone_document<group_xml_t>("base-revision.xml", data, size,
                                           {[](group_xml_t& doc) { (void)doc.get_timestamp(); },
                                            [](group_xml_t& doc) {
                                              std::map<std::string, std::string> hashes;
                                              doc.get_xml_hashes(hashes);
                                            }});
  return 0;
}
