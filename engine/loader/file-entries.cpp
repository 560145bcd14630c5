// The entry points over a component's files: its information with the file
// lists, the lists and their records, and placing and removing a file for
// the host. They reach only the component record and the file unpacking, so
// a program that uses nothing else of the loader (the script host) links
// none of the zones, the transfers or the zone documents.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "engine/model/components.hpp"
#include "engine/model/context.hpp"
#include "engine/repository/file-info.hpp"
#include "upd-loader.h"
#include "engine/loader/guard.hpp"

extern "C" {

// Fills the host's structure with values and with pointers into the component. The name and group
// texts are not copied, so the structure must not outlive the record or a change of those strings.
int upd_comp_get_info(upd_comp_t* component, upd_comp_info_t* info) {
  try {
    loader_guard_t guard;
    throw_if_null(component, "component is null");
    throw_if_null(info, "component info is null");
    info->name = component->name.c_str();
    info->group = component->group.c_str();
    info->current_rev = component->current_rev;
    info->target_rev = component->target_rev;
    info->old_ts = component->old_ts;
    info->new_ts = component->new_ts;
    info->priority = component->priority;
    info->host_value = component->host_value;
    loader_lists_t& lists = component->loader_lists;
    // Each handle stands for a component and one of its four lists, named by a pointer to member,
    // not for a copy of the files. The list calls below resolve it anew each time and so see the
    // list's present content.
    info->all_files = to_handle(lists.hand_out(loader_lists_t::all, *component, &upd_comp_t::all_files));
    info->new_files = to_handle(lists.hand_out(loader_lists_t::added, *component, &upd_comp_t::new_files));
    info->changed_files = to_handle(lists.hand_out(loader_lists_t::changed, *component, &upd_comp_t::changed_files));
    info->removed_files = to_handle(lists.hand_out(loader_lists_t::removed, *component, &upd_comp_t::removed_files));
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

// All three pointers are checked before the unpacking starts. A null where_is_placed therefore
// fails without leaving a file whose path the host never learns. The unpacking needs the owning
// context, which is looked up from the component.
int upd_comp_place_file(upd_comp_t* component, const upd_finfo_t* file, const char** where_is_placed) {
  try {
    loader_guard_t guard;
    throw_if_null(component, "component is null");
    throw_if_null(file, "file info is null");
    throw_if_null(where_is_placed, "where_is_placed is null");
    *where_is_placed = component->unpack_file(*owner_of(*component), *from_handle(file)).c_str();
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_remove_placed_file(const char* where_is_placed) {
  try {
    loader_guard_t guard;
    throw_if_null(where_is_placed, "where_is_placed is null");
    // Removing a path that does not exist is no error for this function, so a repeated call
    // succeeds. Other failures, such as a directory that is not empty, raise and become a result
    // code.
    boost::filesystem::remove(where_is_placed);
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

// The name points into the file's record and is not copied, so it is good only as long as the
// record stays unchanged.
int upd_finfo_get_name(const upd_finfo_t* file, const char** name) {
  try {
    loader_guard_t guard;
    throw_if_null(file, "file_info is null");
    throw_if_null(name, "name is null");
    *name = from_handle(file)->name.c_str();
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_finfo_get_size(const upd_finfo_t* file, uint64_t* size) {
  try {
    loader_guard_t guard;
    throw_if_null(file, "file_info is null");
    throw_if_null(size, "file_size is null");
    *size = from_handle(file)->size;
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_finfo_get_hash(const upd_finfo_t* file, const char** hash) {
  try {
    loader_guard_t guard;
    throw_if_null(file, "file_info is null");
    throw_if_null(hash, "hash is null");
    *hash = from_handle(file)->hash_text().c_str();
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

int upd_flist_count(const upd_flist_t* list) {
  try {
    loader_guard_t guard;
    throw_if_null(list, "file_list is null");
    const loader_list_t& l = *from_handle(list);
    return static_cast<int>((l.component->*l.refs).size());
  } catch (...) {
    set_result_from_exception();
    // An empty list gives 0, so a failure needs a value that cannot be a count.
    return -1;
  }
}

int upd_flist_get(const upd_flist_t* list, unsigned index, const upd_finfo_t** file) {
  try {
    loader_guard_t guard;
    throw_if_null(list, "file_list is null");
    throw_if_null(file, "file_info is null");
    const loader_list_t& l = *from_handle(list);
    const file_refs_t& files = l.component->*l.refs;
    // The index is unsigned, so one comparison is enough: with two files 0 and 1 pass and 2
    // raises. The list holds references, which record turns into the file records of the
    // component.
    if (index >= files.size()) {
      throw std::out_of_range("file index " + std::to_string(index) + " is outside the list of " +
                              std::to_string(files.size()));
    }
    *file = to_handle(&l.component->record(files[index]));
    return 0;
  } catch (...) {
    return set_result_from_exception();
  }
}

}  // extern "C"
