// The records behind the loader's product and zone-list handles.
#pragma once

#include <set>
#include <string>

#include <boost/ptr_container/ptr_vector.hpp>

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

struct if_zone_t;

// An ordered list that owns its zones; destroying it deletes every zone.
struct upd_zonelist_t : boost::ptr_vector<if_zone_t> {};
