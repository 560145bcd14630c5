// The record behind the loader's product handle.
#pragma once

#include <set>
#include <string>

// One product of the context's product list.
struct upd_product_t {
  std::string name;
  std::string group;
  // Support ended (metafile.xml).
  bool disabled = false;
  // versions.xml no longer lists the product for the version.
  bool removed = false;
  // Components the host added with this product.
  std::set<std::string> installed_names;
  // The product's components in the zone.
  std::set<std::string> zone_names;
  // Components the host excluded from the product.
  std::set<std::string> excluded_names;
};
