// The component list of an update step, rebuilt from products.xml: the
// components of the products (or those the host named), the ones the zone
// no longer offers, and which components a zone's group timestamps leave
// out.
#include <unordered_set>

#include "common/logger.hpp"
#include "engine/model/context.hpp"
#include "engine/zone-xml/products_xml.hpp"
#include "engine/transfers/zones.hpp"

namespace {

const char k_loader[] = "[ Loader ] ";

// The names of a list of components, kept beside it as it grows so that
// asking whether a name is in it does not walk the list.
std::unordered_set<std::string> names_of(const std::vector<upd_comp_t>& list) {
  std::unordered_set<std::string> names;
  for (const upd_comp_t& c : list) names.insert(c.name);
  return names;
}

}  // namespace

void upd_context_t::merge_component_list(std::vector<upd_comp_t>& list, zone_attempt_state_t& attempt) {
  for (auto& component : list) {
    const upd_comp_t* known = attempt.find_known(*this, component.name);
    if (known == nullptr) {
      component.owner = owner_link();
      if (!only_download_files) {
        VTLOG(debug_short) << k_loader << "   New component " << component.name;
        attempt.documents.component_set_changed = true;
      }
      continue;
    }
    component.current_rev = known->current_rev;
    component.target_rev = known->target_rev;
    component.host_value = known->host_value;
    component.force = known->force;
    component.old_ts = known->old_ts;
    component.owner = owner_link();
  }
}

std::vector<upd_comp_t> upd_context_t::update_component_list(products_xml_t& document, zone_attempt_state_t& attempt) {
  std::vector<upd_product_t>& products = attempt.installed.products;
  std::vector<upd_comp_t>& removed_components = attempt.installed.removed_components;
  bool& component_set_changed = attempt.documents.component_set_changed;
  const component_run_t run = component_run(attempt.documents);
  std::vector<upd_comp_t> result;
  std::unordered_set<std::string> result_names;
  std::unordered_set<std::string> removed_names = names_of(removed_components);

  if (components_given && components.empty()) {
    for (const auto& group : attempt.installed.groups) {
      std::vector<upd_comp_t> members = make_components(document.get_group_components(group));
      merge_component_list(members, attempt);
      for (auto& c : members) {
        if (result_names.insert(c.name).second) result.push_back(std::move(c));
      }
    }
    return result;
  }

  if (components_given) {
    std::set<std::string> zone_names;
    for (const auto& c : document.get_components()) zone_names.insert(c.name);
    for (auto& component : components) {
      if (zone_names.count(component.name)) {
        // The copy is the record the run goes on with: it takes the zone's
        // priority.
        result.push_back(component);
        result.back().priority = document.get_priority(component.name);
      } else {
        VTLOG(debug_short) << k_loader << "Component " << component.name << "  is not in the zone! Remove IT!";
        if (removed_names.insert(component.name).second) {
          upd_comp_t removed = component;
          removed.get_local_info(run);
          removed_components.push_back(std::move(removed));
        }
      }
    }
    return result;
  }

  for (auto& product : products) {
    if (product.disabled) continue;
    std::vector<upd_comp_t> candidates;
    if (!product.removed) {
      candidates = make_components(document.get_product_components(product.name, product.excluded_names));
    }
    merge_component_list(candidates, attempt);
    product.zone_names.clear();

    for (auto& c : candidates) {
      const std::string name = c.name;
      if (result_names.insert(name).second) result.push_back(std::move(c));
      if (!product.installed_names.count(name) && !product.excluded_names.count(name)) {
        VTLOG(info) << k_loader << "Component " << name << "  will be added in " << product.name;
        component_set_changed = true;
      }
      product.zone_names.insert(name);
    }

    for (const auto& name : product.installed_names) {
      if (product.zone_names.count(name)) continue;
      if (!product.removed) {
        VTLOG(info) << k_loader << "Component " << name << "  will be removed from " << product.name;
      }
      if (!removed_names.count(name)) {
        // An installed name always comes with the host's component; one
        // that does not has nothing local to record.
        if (const upd_comp_t* known = attempt.find_known(*this, name)) {
          removed_names.insert(name);
          upd_comp_t removed = *known;
          removed.get_local_info(run);
          removed_components.push_back(std::move(removed));
        }
      }
      component_set_changed = true;
    }
  }
  return result;
}

uint64_t upd_context_t::get_component_zone_ts(const zone_documents_t& documents, upd_comp_t& component, bool& skip) {
  skip = false;
  if (component.group.empty()) return documents.zone_ts;
  const auto it = documents.group_timestamps.find(component.group);
  const uint64_t ts = it == documents.group_timestamps.end() ? 0 : it->second;

  // A forced component is refreshed whatever the timestamps say; the others
  // are left out when the zone's group is older (unless a flag turns that
  // test off) or, when equal, only have their repository files checked.
  const bool older = ts < component.old_ts && !synchronization && !strict_repository && !ignore_zone_ts;
  const bool current = mode != run_mode_t::repository_check && ts == component.old_ts;
  if (component.force == 0 && (older || current)) {
    VTLOG(debug_short) << k_loader << "Skip: component has actual timestamp = " << component.old_ts
                       << " [ zone group ts = " << ts << " ]";
    if (!disable_check_repo && current) {
      component.check_repo = true;
      VTLOG(debug_short) << k_loader << "Checking repository files of the component " << component.name;
    } else {
      skip = true;
      component.new_ts = component.old_ts;
      component.target_rev = component.current_rev;
    }
  }
  return ts;
}
