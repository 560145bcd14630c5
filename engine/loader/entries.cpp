// The entry points of the loader interface. Each one checks its arguments,
// runs its body under the entry guard and turns whatever the body raises into
// a result code and the last error (guard.cpp); the return conventions
// are those of upd-loader.h.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "engine/repository/file-info.hpp"
#include "engine/repository/repodb.hpp"
#include "engine/repository/repo-lock.hpp"
#include "upd-loader.h"
#include "engine/loader/guard.hpp"
#include "engine/transfers/zones.hpp"

namespace {

// Texts the header lets the host leave out.
std::string optional_text(const char* text) { return text ? text : ""; }

// Bounds-checked access for indexes that come from the host. The result refers into the vector
// itself, so a pointer made from it holds only until the vector grows or is changed.
template <class T>
T& element_at(std::vector<T>& list, int index, const char* what) {
  // The sign is tested before the cast, because -1 as a size_t would be a huge number and the
  // message would no longer show what the host passed. With three elements the indexes 0 to 2
  // pass, and 3 raises "index 3 is outside the list of 3"; an empty list refuses every index.
  if (index < 0 || static_cast<size_t>(index) >= list.size()) {
    throw std::out_of_range(std::string(what) + " index " + std::to_string(index) + " is outside the list of " +
                            std::to_string(list.size()));
  }
  return list[static_cast<size_t>(index)];
}

// Linear search by exact name, null when there is none. The pointer goes into context.products, so
// it must not be kept across a call of add_product, which may reallocate the vector.
upd_product_t* find_product(upd_context_t& context, const std::string& name) {
  for (upd_product_t& p : context.products) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// Finds or creates, so that names stay unique in the list as long as products are added through
// here. For a known name the group argument is ignored and the product keeps the group it was
// created with. The reference returned is valid until the next product is appended.
upd_product_t& add_product(upd_context_t& context, const std::string& name, const std::string& group) {
  if (upd_product_t* known = find_product(context, name)) return *known;
  upd_product_t product;
  product.name = name;
  product.group = group;
  context.products.push_back(std::move(product));
  return context.products.back();
}

// The status calls that only set a text of the context.
template <class Set>
int set_text(upd_context_t* context, const char* text, const char* null_text, Set set) {
  // The context is checked before the text, so a call with both null reports the context. The
  // setter runs inside the try block as well: an allocation that fails while a string is copied
  // becomes a result code and does not cross the C interface as an exception.
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(text, null_text);
    set(*context, text);
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

// The list is chosen by a pointer to member of installed_set_t, the base of the context that holds
// the lists, so one body serves components, removed components and products.
template <class List>
int count_of(upd_context_t* context, List installed_set_t::*list) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    return static_cast<int>((static_cast<installed_set_t&>(*context).*list).size());
  } catch (...) {
    return set_result_from_exception();
  }
}

// Shared by the installed and the removed components. The output is written only after element_at
// has accepted the index; on an error the host's pointer keeps its old value. What it receives
// points into the context's vector and is no copy.
int get_component_of(upd_context_t* context, int index, upd_comp_t** component,
                     std::vector<upd_comp_t> installed_set_t::*list) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(component, "component is null");
    *component = &element_at(static_cast<installed_set_t&>(*context).*list, index, "component");
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

}  // namespace

extern "C" {

// Lifecycle.

upd_context_t* upd_context_create(void) {
  // A constructor that throws, or a lack of memory, gives the host a null pointer; the reason is
  // then found only through the last error calls.
  try {
    loader_guard_t guard;
    return new upd_context_t();
  } catch (...) {
    set_result_from_exception();
    return nullptr;
  }
}

// A null context is accepted, since deleting null does nothing, and counts as a success that
// resets the last error. Pointers obtained from the context's lists end with it.
void upd_context_free(upd_context_t* context) {
  try {
    loader_guard_t guard;
    delete context;
  } catch (...) {
    set_result_from_exception();
  }
}

upd_zonelist_t* upd_zonelist_create(void) {
  try {
    loader_guard_t guard;
    return new upd_zonelist_t();
  } catch (...) {
    set_result_from_exception();
    return nullptr;
  }
}

void upd_zonelist_free(upd_zonelist_t* zones) {
  try {
    loader_guard_t guard;
    delete zones;
  } catch (...) {
    set_result_from_exception();
  }
}

// The path may be null and is then passed on as an empty text, while the address is required.
// Unlike the setters this returns -1 for every failure; the specific code is left in the last
// error.
int upd_zonelist_add_zone(upd_zonelist_t* zones, const char* address, const char* path) {
  try {
    loader_guard_t guard;
    throw_if_null(zones, "zones is null");
    throw_if_null(address, "address is null");
    // The list deletes the zone when it cannot take it.
    zones->push_back(create_zone_from_uri(address, optional_text(path)));
    return 0;
  } catch (...) {
    set_result_from_exception();
    return -1;
  }
}

// Settings.

int upd_context_set_flags(upd_context_t* context, int flags) {
  // Calls add up: setting UPD_FLAG_FULL_MIRROR first and UPD_FLAG_INTERACTIVE in a second call
  // leaves both options on, and no value passed here can switch one off again. Bits without a row
  // in the table are ignored without an error, so a new flag needs its row to have an effect.
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    // A clear bit leaves its flag as it is.
    const struct {
      int bit;
      bool run_options_t::*flag;
    } bits[] = {
        {UPD_FLAG_INTERACTIVE, &run_options_t::interactive},
        {UPD_FLAG_USE_CUSTOM_XML, &run_options_t::use_custom_xml},
        {UPD_FLAG_ONLY_DOWNLOAD_FILES, &run_options_t::only_download_files},
        {UPD_FLAG_COMPONENTS_GIVEN, &run_options_t::components_given},
        {UPD_FLAG_FULL_MIRROR, &run_options_t::full_mirror},
        {UPD_FLAG_STRICT_REPOSITORY, &run_options_t::strict_repository},
        {UPD_FLAG_SYNCHRONIZATION, &run_options_t::synchronization},
        {UPD_FLAG_DISABLE_CHECK_REPO, &run_options_t::disable_check_repo},
        {UPD_FLAG_IGNORE_ZONE_TS, &run_options_t::ignore_zone_ts},
    };
    for (const auto& b : bits) {
      if (flags & b.bit) static_cast<run_options_t&>(*context).*b.flag = true;
    }
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_set_callbacks(upd_context_t* context, const upd_callbacks_t* callbacks) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(callbacks, "callbacks is null");
    // Assigns the structure the pointer leads to, not the pointer. A second call replaces the
    // whole set, so a host that wants to change one callback has to pass the others again.
    context->callbacks = *callbacks;
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_set_version(upd_context_t* context, const char* version) {
  return set_text(context, version, "version is null", [](upd_context_t& c, const char* t) { c.version = t; });
}

int upd_context_set_timestamp(upd_context_t* context, const char* timestamp) {
  // Nothing of the engine reads a timestamp the host sets: only the checks.
  return set_text(context, timestamp, "timestamp is null", [](upd_context_t&, const char*) {});
}

int upd_context_add_group(upd_context_t* context, const char* group) {
  return set_text(context, group, "group is null", [](upd_context_t& c, const char* t) { c.add_group(t); });
}

int upd_context_set_architecture(upd_context_t* context, const char* architecture) {
  return set_text(context, architecture, "architecture is null",
                  [](upd_context_t& c, const char* t) { c.architecture = t; });
}

int upd_context_set_platform(upd_context_t* context, const char* platform) {
  return set_text(context, platform, "platform is null", [](upd_context_t& c, const char* t) { c.platform = t; });
}

// Without a scripts directory, null or empty, the scripts share the repository's: "/srv/repo" with
// a null second path sets both to "/srv/repo". Each call decides this anew, so setting only a
// repository later also drops a scripts directory given earlier.
int upd_context_set_repository(upd_context_t* context, const char* repository_dir, const char* scripts_dir) {
  return set_text(context, repository_dir, "path is null", [scripts_dir](upd_context_t& c, const char* t) {
    const std::string scripts = optional_text(scripts_dir);
    c.repository_dir = t;
    c.scripts_dir = scripts.empty() ? c.repository_dir : scripts;
  });
}

int upd_context_set_alternate_root(upd_context_t* context, const char* directory) {
  return set_text(context, directory, "path is null", [](upd_context_t& c, const char* t) { c.alternate_root = t; });
}

int upd_context_set_system_hash(upd_context_t* context, const char* hash) {
  return set_text(context, hash, "hash is null", [](upd_context_t& c, const char* t) { c.system_hash = t; });
}

int upd_context_set_proxy(upd_context_t* context, const char* address, const char* user, const char* method,
                          const char* password) {
  // Capturing the raw pointers by value is enough, because set_text runs the lambda before this
  // call returns.
  return set_text(context, address, "proxy is null", [=](upd_context_t& c, const char* t) {
    // All copies that may run out of memory are made before the context is touched. After the
    // address is assigned only swaps follow, which cannot throw, so the proxy settings change
    // together or stay as they were. A null user, method or password becomes an empty text and so
    // clears the earlier one.
    std::string new_user = optional_text(user), new_method = optional_text(method);
    std::string new_password = optional_text(password);
    c.proxy_address = t;
    c.proxy_user.swap(new_user);
    c.proxy_auth_method.swap(new_method);
    c.proxy_password.swap(new_password);
  });
}

// Appends without looking for duplicates: a name given twice stands in the list twice.
int upd_context_add_file(upd_context_t* context, const char* file_name) {
  return set_text(context, file_name, "file name is null",
                  [](upd_context_t& c, const char* t) { c.file_names.emplace_back(t); });
}

// Products and components.

int upd_context_add_product(upd_context_t* context, const char* name, const char* group) {
  // Adding a product that is already known succeeds and changes nothing, even when the group
  // differs.
  return set_text(context, name, "product is null",
                  [group](upd_context_t& c, const char* t) { add_product(c, t, optional_text(group)); });
}

int upd_context_add_component_name(upd_context_t* context, const char* component, const char* product) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(component, "component name is null");
    throw_if_null(product, "product is null");
    // The product must have been added before, by name or along with a component. Creating it here
    // would hide a misspelt product name from the host, so an unknown one raises
    // invalid_param_error.
    upd_product_t* known = find_product(*context, product);
    if (!known) {
      BOOST_THROW_EXCEPTION(invalid_param_error() << common::tag_error_desc("product " + std::string(product) +
                                                                            " was not added"));
    }
    known->excluded_names.insert(component);
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_add_component(upd_context_t* context, const upd_comp_info_t* info, const char* product) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    // One check covers a null info and a null name, and both report the same text. The conditional
    // keeps info from being dereferenced when it is null.
    throw_if_null(info ? info->name : nullptr, "component name is null");
    // The record is filled in completely before the context changes, so a failure while copying
    // the texts leaves the context as it was.
    upd_comp_t component;
    component.owner = context->owner_link();
    component.name = info->name;
    component.group = optional_text(info->group);
    component.current_rev = info->current_rev;
    component.target_rev = info->target_rev;
    component.old_ts = info->old_ts;
    component.priority = info->priority;
    component.host_value = info->host_value;
    component.force = info->force;

    // Copies for the steps below: the component is moved into the context, after which its own
    // strings can no longer be relied on.
    const std::string name = component.name, group = component.group;

    context->add_group(group.c_str());
    // A component of a known name keeps what the first call gave it.
    context->add_component(std::move(component));
    // Widens the range of local timestamps. With a range of 100 to 200, an old_ts of 50 moves the
    // oldest to 50 and leaves the newest at 200. The tests are independent, not an else chain, as
    // one value can move both ends. They also run for a component whose name was already known.
    if (info->old_ts > context->newest_local_ts) context->newest_local_ts = info->old_ts;
    if (info->old_ts < context->oldest_local_ts) context->oldest_local_ts = info->old_ts;

    // Without a product the component belongs to the context alone. An unknown product is created
    // here with the component's group, so the host need not call upd_context_add_product first; a
    // known one keeps its own group.
    if (product) {
      upd_product_t& owner = add_product(*context, product, group);
      // Hosts add their components in name order, mostly: the hint makes
      // such an insert constant time.
      owner.installed_names.insert(owner.installed_names.end(), name);
      // The same name goes into both sets, so right after this call the product lists the
      // component as installed and as part of the zone.
      owner.zone_names.insert(owner.zone_names.end(), name);
    }
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_get_component_count(upd_context_t* context) { return count_of(context, &installed_set_t::components); }

int upd_context_get_removed_component_count(upd_context_t* context) {
  return count_of(context, &installed_set_t::removed_components);
}

int upd_context_get_product_count(upd_context_t* context) { return count_of(context, &installed_set_t::products); }

int upd_context_get_component(upd_context_t* context, int index, upd_comp_t** component) {
  return get_component_of(context, index, component, &installed_set_t::components);
}

int upd_context_get_removed_component(upd_context_t* context, int index, upd_comp_t** component) {
  return get_component_of(context, index, component, &installed_set_t::removed_components);
}

// The product handed out lives inside the context's vector. Adding a further product, directly or
// through upd_context_add_component, may move the vector's elements and leave this pointer
// dangling, so hosts should fetch it again afterwards.
int upd_context_get_product(upd_context_t* context, int index, upd_product_t** product) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(product, "product is null");
    *product = &element_at(context->products, index, "product");
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_product_get_info(upd_product_t* product, upd_product_info_t* info) {
  try {
    loader_guard_t guard;
    throw_if_null(product, "product is null");
    throw_if_null(info, "product info is null");
    // Nothing is copied: the texts and both name sets point into the product, and are valid only
    // while it exists and its strings are unchanged.
    info->name = product->name.c_str();
    info->group = product->group.c_str();
    info->installed_names = &product->installed_names;
    info->zone_names = &product->zone_names;
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_comp_is_changed(upd_comp_t* component, int* changed) {
  try {
    loader_guard_t guard;
    throw_if_null(component, "component is null");
    // The output may be null, and the call then only checks the component.
    if (changed) *changed = component->changed;
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_comp_fix_revision(upd_comp_t* component, uint64_t* timestamp) {
  try {
    loader_guard_t guard;
    throw_if_null(component, "component is null");
    throw_if_null(timestamp, "timestamp is null");
    // A record that no context holds is one more failure to log.
    const std::shared_ptr<upd_context_t> owner = component->owner.lock();
    if (owner) {
      // The locked pointer keeps the context alive until the branch is done, and run is a local
      // whose address is good only during the call of fix_revision.
      const component_run_t run = owner->component_run();
      component->fix_revision(&run, *timestamp);
    } else {
      component->fix_revision(nullptr, *timestamp);
    }
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_comp_get_script(upd_comp_t* component, const char** script, uint64_t* size) {
  try {
    loader_guard_t guard;
    throw_if_null(component, "component is null");
    throw_if_null(script, "script is null");
    throw_if_null(size, "script size pointer is null");
    // The outputs change only when the script could be merged.
    const char* text = nullptr;
    uint64_t length = 0;
    // The script is merged with the settings of the context that owns the component, which is why
    // the context is looked up from the record and not passed by the host.
    component->get_script(owner_of(*component)->component_run(), text, length);
    *script = text;
    *size = length;
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_get_global_script(upd_context_t* context, const char** script, uint64_t* size) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(script, "script is null");
    throw_if_null(size, "script size pointer is null");
    // Locals take the result first, so that an exception from the merge leaves both of the host's
    // outputs untouched.
    const char* text = nullptr;
    uint64_t length = 0;
    context->get_global_script(text, length);
    *script = text;
    *size = length;
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_sync(upd_context_t* context, upd_zonelist_t* zones) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(zones, "zones is null");
    // The result of sync is returned as it is. The guard looks only for exceptions, so after a
    // normal return the last error is reset to success whatever number sync gave.
    return context->sync(*zones);
  } catch (...) {
    return set_result_from_exception();
  }
}

// An alias without a guard of its own: upd_context_sync does the checks and the translation.
int upd_context_update(upd_context_t* context, upd_zonelist_t* zones) { return upd_context_sync(context, zones); }

int upd_context_mark_revision_files(upd_context_t* context, int value) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    // Stops at the first component that raises; those before it have already been marked.
    for (upd_comp_t& c : context->components) c.mark_revision_files(value);
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_check_repository(upd_context_t* context) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    return context->check_repository();
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_get_local_components(upd_context_t* context) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    context->get_local_components();
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_get_info_update(upd_context_t* context, upd_zonelist_t* zones) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(zones, "zones is null");
    return context->get_info_update(*zones);
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_get_version_names(upd_context_t* context, upd_zonelist_t* zones, const char** names) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(zones, "zones is null");
    throw_if_null(names, "ver_names is null");
    // The local components are read before the zones are asked for versions; the two calls below
    // for component and revision names do not do this step themselves.
    context->get_local_components();
    *names = context->get_versions_list(*zones);
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_get_component_names(upd_context_t* context, upd_zonelist_t* zones, const char** names) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(zones, "zones is null");
    throw_if_null(names, "cmp_names is null");
    *names = context->get_components_list(*zones);
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_context_get_revision_names(upd_context_t* context, upd_zonelist_t* zones, const char* component,
                                   const char** names) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(zones, "zones is null");
    throw_if_null(component, "component name is null");
    throw_if_null(names, "rev_names is null");
    *names = context->get_revisions_list(*zones, component);
    return 0;
  } catch (...) {
    // Reports failure as -1, not as the translated code, which the host can still read from the
    // last error.
    set_result_from_exception();
    return -1;
  }
}

int upd_context_download_files(upd_context_t* context, upd_zonelist_t* zones) {
  try {
    loader_guard_t guard;
    throw_if_null(context, "context is null");
    throw_if_null(zones, "zones is null");
    context->download_named_files(*zones);
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_repodb_rebuild(const char* repository_dir, int check, int unpack_check) {
  try {
    loader_guard_t guard;
    throw_if_null(repository_dir, "path is null");
    // Declared before the database, so it is released after it and covers both the making and the
    // saving. It is also released when either raises, before the handler runs.
    const repository_lock_t lock(repository_dir, false);
    // A database of its own: the rebuild answers to repodb.xml alone, and
    // the contexts read that file when they next load the repository.
    repodb_t db;
    db.make(repository_dir, check != 0, unpack_check != 0);
    // Reached only when make did not raise, so a rebuild that fails there is not saved.
    db.save(repository_dir);
    return 0;
  } catch (...) {
    set_result_from_exception();
    return -1;
  }
}

}  // extern "C"
