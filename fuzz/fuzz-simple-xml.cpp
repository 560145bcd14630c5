// The small XML reader, over a buffer, and the tree it gives back.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "common/simple-xml-tree.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::xml_doc2_t doc;
  try {
    doc.load_buf(reinterpret_cast<const char*>(data), size);
  } catch (const std::exception&) {
  }
  // What was read before an error stays and must be usable.
  const simple_xml_node_ptr root = doc.get_root();
  for (const simple_xml_node_ptr& child : root->get_children("file")) {
    (void)child->get_attribute<std::string>("path", "");
    (void)child->get_attribute<unsigned long long>("size", 0);
  }
  (void)root->to_string(0);
  return 0;
}
