// products.xml: load, signature check and every reader, asked about the
// components, groups and products the document itself names.
#include <cstddef>
#include <cstdint>
#include <set>

#include "fuzz/fuzz-support.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/zone-xml/zone-queries.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_support::zone_document<products_xml_t>(
      "products.xml", data, size,
      {[](products_xml_t& doc) { (void)doc.get_components_str(); },
       [](products_xml_t& doc) { (void)doc.get_files(); },
       [](products_xml_t& doc) {
         for (const auto& c : doc.get_components()) {
           (void)doc.get_priority(c.name);
           (void)doc.get_group(c.name);
           (void)doc.get_group_components(c.group);
         }
       },
       [](products_xml_t& doc) { (void)doc.get_groups(); },
       [](products_xml_t& doc) {
         for (const auto& p : zone_queries::names(doc.get_doc(), "/products/product[@name]")) {
           (void)doc.get_product_components_str(p);
           (void)doc.get_product_components(p, std::set<std::string>());
         }
       }});
  return 0;
}
