// versions.xml: load, signature check and every reader, asked about the
// versions and products the document itself names.
#include <cstddef>
#include <cstdint>
#include <map>

#include "fuzz/fuzz-support.hpp"
#include "engine/zone-xml/versions_xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::zone_document<versions_xml_t>(
      "versions.xml", data, size,
      {[](versions_xml_t& doc) { (void)doc.get_versions_str(); },
       [](versions_xml_t& doc) { (void)doc.get_files(); },
       [](versions_xml_t& doc) {
         for (const auto& v : doc.get_versions()) {
           (void)doc.has_version(v.name);
           (void)doc.get_timestamp(v.name);
           (void)doc.get_products_str(v.name);
           for (const auto& p : v.products) (void)doc.has_product(v.name, p);
           std::map<std::string, std::string> hashes;
           doc.get_xml_hashes(v.name, hashes);
         }
       }});
  return 0;
}
