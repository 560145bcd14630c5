/* The update engine's loader interface: plain functions over opaque handles.
 *
 * Conventions
 * - Handles are pointers to incomplete types. The host creates a context with
 *   upd_context_create() and a zone list with upd_zonelist_create(), and frees
 *   them with upd_context_free() and upd_zonelist_free(); freeing a zone list
 *   deletes its zones. Both free calls accept NULL. A context and a zone list
 *   are independent: one list may serve several contexts and the reverse.
 * - A zone list must live through each call it is passed to, and no longer:
 *   the host may free it as soon as that call has returned. The zones that
 *   an update run found without new updates stay with the context for
 *   upd_context_check_repository(), which needs no list; such a zone is
 *   deleted when its list and every context that keeps it are freed.
 * - Products, components, file lists and file records belong to the context
 *   (or to the component or list that holds them) and are never freed by the
 *   host. A product or component handle stays valid until the next call that
 *   changes the context's product or component lists (adding one, an update
 *   run); a file-list or file handle while its component is valid and its
 *   lists are not rebuilt.
 * - NULL: a NULL handle, text, record or output pointer gives result code
 *   UPD_E_INVALID_PARAM (10) and a message naming the argument ("context is
 *   null"); nothing of the call runs. The exceptions: optional texts (the
 *   scripts directory, the proxy user, method and password, a product's or
 *   component's group, the zone path) may be NULL and then mean ""; the
 *   product name of upd_context_add_component() may be NULL (no product);
 *   upd_comp_is_changed() with a NULL output does nothing; the free calls
 *   take NULL.
 * - Returns: status calls return 0 on success and the result code on
 *   failure. The creation calls return the handle, or NULL on failure. The
 *   calls upd_zonelist_add_zone, upd_flist_count and upd_repodb_rebuild
 *   return -1 on failure. The count getters
 *   (upd_context_get_*_count) return the count, or the result code on
 *   failure: upd_get_last_error_code() tells a count of 10 from a failure.
 *   The free calls return nothing.
 * - Every call but the two getters of the last error stores its outcome as
 *   the process-wide last error: code 0 and "operation successful" on
 *   success, the result code (UPD_E_*) and its message on failure; the free
 *   calls always store success. No exception crosses this interface.
 * - Texts handed out point into engine objects: the last error message until
 *   the next call that sets the last error (the two getters never change it);
 *   names, hashes and the texts of the info records while the record behind
 *   the handle lives; a merged script until the next
 *   upd_comp_get_script() of its component (upd_context_get_global_script()
 *   of its context); a placed file's path while its component lives.
 *   The host copies what it keeps longer, and never frees them.
 * - An index outside a list gives UPD_E_OUT_OF_RANGE (16).
 * - Threads: the last error, the log and the log forwarding of the
 *   callbacks are one per process, not per context. Calls must not overlap,
 *   on one context or on two: a host that drives two contexts from two
 *   threads serialises every call (and reads the last error inside the same
 *   lock), so two contexts never run at the same time. Threads the engine
 *   starts inside a run call no callback.
 * - Nothing cancels a running operation: no call stops it and the callbacks
 *   return nothing. It ends when it is done or fails; a transfer that
 *   moves less than 1 KiB/s for 60 s fails as stalled. A process that is
 *   ended during a run leaves the repository to the next run, which
 *   continues the files it was fetching.
 *
 * An update run
 * - upd_context_sync() needs a version (upd_context_set_version), a
 *   product (upd_context_add_product; components instead with
 *   UPD_FLAG_COMPONENTS_GIVEN) and a repository directory
 *   (upd_context_set_repository), which the run creates when missing.
 *   Without the version or the product it fails with UPD_E_INVALID_PARAM;
 *   without a repository directory (none set, or "") it fails with
 *   UPD_E_OTHER (20) before any zone is asked.
 * - A product's group names the group revision file "GROUP-revision.xml"
 *   of the zone. Its timestamp is what the engine compares with an
 *   installed component's timestamp (old_ts) to see that the zone has
 *   something newer for the components of that group; without the group a
 *   component of the group is never seen to change once it is installed.
 *   products.xml gives each component its group (upd_comp_get_info after a
 *   run); it gives a product none, so the host names it.
 * - The engine keeps no installed state between processes. A host records
 *   what it installed and, in its next process, adds each installed
 *   component again with upd_context_add_component: its current revision
 *   (current_rev) and its timestamp (old_ts). After installing a
 *   component's target revision the host calls upd_comp_fix_revision(),
 *   which gives the timestamp to record, and records the target revision
 *   (target_rev of upd_comp_get_info) itself.
 * - "Nothing changed": upd_context_sync() returns 1. The last error then
 *   says why: UPD_E_NO_NEW_UPDATES when the zone's timestamps showed
 *   nothing newer before any component was looked at; UPD_OK when the run
 *   went through and changed nothing, which is also the outcome for a
 *   product whose support has ended (its end arrives with progress code
 *   UPD_PROGRESS_META, and the log says "IS NOT SUPPORTED!").
 *
 * Result codes are append-only: a code never changes its meaning.
 */
#ifndef VTUPD_UPD_LOADER_H
#define VTUPD_UPD_LOADER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct upd_context_t upd_context_t;
typedef struct upd_zonelist_t upd_zonelist_t;
typedef struct upd_product_t upd_product_t;
typedef struct upd_comp_t upd_comp_t;
typedef struct upd_finfo_t upd_finfo_t;
typedef struct upd_flist_t upd_flist_t;

enum upd_result_code {
  UPD_E_UNKNOWN = -1,        /* not a standard exception: "unknown error" */
  UPD_OK = 0,                /* "operation successful" */
  UPD_E_NO_NEW_UPDATES = 1,  /* the zone has no new updates */
  UPD_E_OLD_ZONE = 4,        /* the zone is older than the local state */
  UPD_E_ZONE_PRODUCT = 6,    /* the requested version is not in the zone */
  UPD_E_INVALID_PARAM = 10,  /* a null argument or a missing setting */
  UPD_E_XML = 12,            /* a bad XML file or an empty query result */
  UPD_E_HTTP = 13,           /* a transfer error */
  UPD_E_LZMA = 14,           /* a bad packed file */
  UPD_E_NO_MEMORY = 15,      /* memory exhausted */
  UPD_E_OUT_OF_RANGE = 16,   /* an index outside a list */
  UPD_E_WRONG_HASH = 17,     /* a file does not match its hash */
  UPD_E_WRONG_SIGN = 18,     /* a zone document has no valid signature */
  UPD_E_EMPTY_SCRIPT = 19,   /* the merged script is empty */
  UPD_E_OTHER = 20,          /* any other failure */
  UPD_E_BAD_REPO = 21,       /* the repository is damaged */
  UPD_E_ZONE_LIST = 22,      /* no zone given, or none could serve the update */
  UPD_E_NO_SUPPORT = 25      /* not supported (reserved: nothing raises it yet) */
};

/* Callbacks. Both are called on the thread that runs the operation, from
 * inside it, with the user data of the block: every progress code and every
 * log line gets it. Every record handed to a callback, and everything it
 * points to, is valid only during the call. */

/* Progress codes and their information records. */
enum upd_progress_code {
  UPD_PROGRESS_ZONE = 0,      /* const char* const*: the zone's name */
  UPD_PROGRESS_TRANSFER = 1,  /* const upd_transfer_info_t* */
  UPD_PROGRESS_STAGE = 2,     /* const upd_stage_info_t* */
  UPD_PROGRESS_INFO = 4,      /* const upd_info_stage_t* */
  UPD_PROGRESS_META = 5       /* const upd_metainfo_t* */
};

/* Bytes received by one zone in the running operation: the record starts
 * afresh each time an operation takes up the zone. A file continued from
 * what an earlier, stopped run left counts whole once it is complete. */
typedef struct upd_transfer_info_t {
  uint64_t total;      /* bytes expected for the whole download phase; 0: unknown */
  uint64_t done;       /* bytes received by the zone so far */
  uint64_t speed;      /* bytes per second since the download phase began */
  uint64_t remaining;  /* seconds until total is reached, estimated */
  const char* file;    /* the current file; NULL before the first */
  uint64_t file_size;  /* expected size of the current file */
  uint64_t file_done;  /* bytes of the current file received so far */
} upd_transfer_info_t;

/* One component about to be prepared. */
typedef struct upd_stage_info_t {
  const char* stage;      /* "prepare_download" or "check_repository" */
  const char* component;
  int64_t count;          /* components in the list being prepared */
  int64_t index;          /* position in that list, from 1 */
} upd_stage_info_t;

/* One component after the update information prepared it. */
typedef struct upd_info_stage_t {
  const char* stage;      /* "update_info" */
  const char* component;
  int64_t count;
  int64_t index;          /* counts the components not skipped */
  uint64_t bytes;         /* bytes to download for the component */
} upd_info_stage_t;

/* One product that metafile.xml describes. */
typedef struct upd_metainfo_t {
  const char* tag;               /* "metainfo" */
  const char* product;
  const char* default_language;
  const void* links;             /* the engine's table of links by language */
  const char* end_of_support;    /* "" when the product has none */
} upd_metainfo_t;

typedef void (*upd_progress_cb_t)(void* user_data, int code, const void* info);
/* One log line of the running operation: length bytes of text, without a
 * line break. Levels: 0 continues the previous line, 1 a header or
 * separator line, 2 an error, 3 a warning, 4 information, 5 short debug.
 * While a log callback is set, the operations that forward their lines
 * (the update run, the update information, the local components, the name
 * lists and named downloads) raise the log threshold to 5 for the rest of
 * the process, the log file included. */
typedef void (*upd_log_cb_t)(void* user_data, int level, const char* text, size_t length);

/* Copied as a whole into a context; any member may be NULL. */
typedef struct upd_callbacks_t {
  upd_progress_cb_t progress;
  upd_log_cb_t log;
  void* user_data;
} upd_callbacks_t;

/* Context flags of upd_context_set_flags(). A set bit sets its flag, a clear
 * bit changes nothing: no call clears a flag, and other bits are ignored.
 * "The zone-age checks" below are the refusal of a zone older than the
 * installed state (UPD_E_OLD_ZONE) and the skipping of a component whose
 * zone group is older than its installed timestamp. */
enum upd_context_flag {
  /* Fetched and stored files are hashed with larger reads: 128 KiB pieces
   * into a buffer each thread keeps, not 64 KiB pieces on the stack. */
  UPD_FLAG_INTERACTIVE = 0x1,
  /* Shown in the log's settings lines; changes nothing else. */
  UPD_FLAG_USE_CUSTOM_XML = 0x2,
  /* The run only fetches files into the repository: no component counts as
   * new, a changed updater component does not end the run early, and with
   * no group added every group of products.xml is taken. With
   * UPD_FLAG_COMPONENTS_GIVEN no component need be added. */
  UPD_FLAG_ONLY_DOWNLOAD_FILES = 0x4,
  /* The host names the components itself (upd_context_add_component);
   * products do not decide the component list. */
  UPD_FLAG_COMPONENTS_GIVEN = 0x8,
  /* The repository mirrors the zone: revision.xml files are read for every
   * architecture and platform, every patch listed is fetched, and packed
   * patches are kept after use. */
  UPD_FLAG_FULL_MIRROR = 0x10,
  /* A component's local revisions.xml or revision.xml that cannot be read
   * or does not verify, or a common file of the component that is not in
   * place, fails the run with UPD_E_BAD_REPO instead of being fetched
   * again. A revision's other files that are missing or damaged are still
   * fetched from the zone as without the flag (a repository check then
   * returns 1). The zone-age checks are off. */
  UPD_FLAG_STRICT_REPOSITORY = 0x20,
  /* Brings the repository in step with the zone: the components of groups
   * not yet known are prepared too, a component that the zone cannot serve
   * (a file missing, a wrong hash, a bad document) is skipped, the zone-age
   * checks are off, and the run sets
   * UPD_FLAG_ONLY_DOWNLOAD_FILES for the rest of the context's life. */
  UPD_FLAG_SYNCHRONIZATION = 0x40,
  /* A component whose zone group timestamp equals its installed one is
   * skipped, instead of having its repository files checked. */
  UPD_FLAG_DISABLE_CHECK_REPO = 0x80,
  /* The zone-age checks are off. */
  UPD_FLAG_IGNORE_ZONE_TS = 0x100
};

/* A product, filled by upd_product_get_info(). */
typedef struct upd_product_info_t {
  const char* name;
  const char* group;
  /* For C++ hosts: the engine's own name sets, each a
   * const std::set<std::string>*: the components the host added with the
   * product, and the product's components that the zone's products.xml
   * lists (empty before a run reads it, and for a product the zone does
   * not carry). A C host cannot read them. */
  const void* installed_names;
  const void* zone_names;
} upd_product_info_t;

/* A component: given to upd_context_add_component(), filled by
 * upd_comp_get_info(). */
typedef struct upd_comp_info_t {
  const char* name;      /* required when adding */
  const char* group;
  uint64_t current_rev;  /* 0: none installed */
  uint64_t target_rev;   /* 0: the newest */
  uint64_t old_ts;       /* group timestamp of the installed state */
  uint64_t new_ts;       /* filled only, not read when adding */
  int32_t priority;
  int32_t host_value;    /* kept for the host and given back unchanged */
  int32_t force;         /* refresh the current revision; read only when adding */
  int32_t reserved;      /* neither read nor written */
  /* Filled only: the component's file lists. */
  const upd_flist_t* all_files;
  const upd_flist_t* new_files;
  const upd_flist_t* changed_files;
  const upd_flist_t* removed_files;
} upd_comp_info_t;

/* The code of the last call. */
int upd_get_last_error_code(void);
/* The message of the last call. For the codes 1, 4, 13, 15, 16, 22 and -1
 * it is one line, the error's own text. For the others it is mostly a
 * diagnostic of several lines, each ending in "\n":
 *   SOURCE-FILE(LINE): Throw in function FUNCTION
 *   Dynamic exception type: TYPE
 *   std::exception::what: std::exception
 *   [common::tag_error_desc_c*] = context is null
 * with one "[TAG] = VALUE" line per value the error carries (its
 * description, a path, a system error number...). The first line names
 * only where the error was raised: a host that shows one line takes the
 * VALUE of the line that starts "[common::tag_error_desc" (the reason),
 * else what() when it is not "std::exception". Code 20 for a library or
 * system error without a description of ours is its what() alone. */
const char* upd_get_last_error_message(void);

/* Lifecycle. */
upd_context_t* upd_context_create(void);
void upd_context_free(upd_context_t* context);
upd_zonelist_t* upd_zonelist_create(void);
void upd_zonelist_free(upd_zonelist_t* zones);
/* Appends a zone: "http://HOST[:PORT]" with path as the remote prefix, or
 * "file://DIRECTORY". 0, or -1 on failure ("unknown protocol" for any other
 * scheme: an "https://" zone is not supported). An HTTP zone reaches its
 * server directly, or through the proxy of upd_context_set_proxy(); without
 * one, through the proxy that the environment names (http_proxy, and
 * no_proxy for the hosts to reach directly). Only a redirect that the
 * server answers with (status 204 and its location header) may lead to an
 * https:// address, whose certificate is then verified. */
int upd_zonelist_add_zone(upd_zonelist_t* zones, const char* address, const char* path);

/* Settings of a context. Status calls. */
int upd_context_set_flags(upd_context_t* context, int flags);
/* Copies the block; NULL members mean no callback. */
int upd_context_set_callbacks(upd_context_t* context, const upd_callbacks_t* callbacks);
int upd_context_set_version(upd_context_t* context, const char* version);
/* Checks its arguments only: the engine keeps nothing of the timestamp. */
int upd_context_set_timestamp(upd_context_t* context, const char* timestamp);
/* An empty group is ignored. */
int upd_context_add_group(upd_context_t* context, const char* group);
/* Architecture and platform choose the files of a revision: a file named
 * "common/..." is taken everywhere, one named "ARCH/PLATFORM/common/..."
 * only where they match (x64/unix/common/lib...). Both start as "default",
 * which the update run, the update information, the local components and
 * the named downloads replace by the system's own: the architecture
 * "x86" (i386 to i686), "x64" (x86_64, amd64) or else the machine name as
 * uname(2) gives it (such as "aarch64"); the platform "unix". */
int upd_context_set_architecture(upd_context_t* context, const char* architecture);
int upd_context_set_platform(upd_context_t* context, const char* platform);
/* scripts_dir NULL or "": the repository directory holds the scripts too. */
int upd_context_set_repository(upd_context_t* context, const char* repository_dir, const char* scripts_dir);
/* Where the update information goes and files are placed for the host. */
int upd_context_set_alternate_root(upd_context_t* context, const char* directory);
int upd_context_set_system_hash(upd_context_t* context, const char* hash);
/* The password is never logged. */
int upd_context_set_proxy(upd_context_t* context, const char* address, const char* user, const char* method,
                          const char* password);
int upd_context_add_file(upd_context_t* context, const char* file_name);

/* Products and components. */
/* A product of a name already known is left as it is. */
int upd_context_add_product(upd_context_t* context, const char* name, const char* group);
/* Excludes a component from a product added before (UPD_E_INVALID_PARAM for
 * an unknown product). */
int upd_context_add_component_name(upd_context_t* context, const char* component, const char* product);
/* A component of a name already known is left as it is. With a product name,
 * the product is created when unknown and lists the component. */
int upd_context_add_component(upd_context_t* context, const upd_comp_info_t* info, const char* product);
int upd_context_get_component_count(upd_context_t* context);
int upd_context_get_removed_component_count(upd_context_t* context);
int upd_context_get_product_count(upd_context_t* context);
int upd_context_get_component(upd_context_t* context, int index, upd_comp_t** component);
int upd_context_get_removed_component(upd_context_t* context, int index, upd_comp_t** component);
int upd_context_get_product(upd_context_t* context, int index, upd_product_t** product);
int upd_product_get_info(upd_product_t* product, upd_product_info_t* info);
int upd_comp_get_info(upd_comp_t* component, upd_comp_info_t* info);
int upd_comp_is_changed(upd_comp_t* component, int* changed);
/* Records that the component's target revision is installed: its new
 * timestamp becomes the old one and is written to *timestamp. */
int upd_comp_fix_revision(upd_comp_t* component, uint64_t* timestamp);
/* The component's merged install script, NUL-terminated, and its size in
 * bytes. */
int upd_comp_get_script(upd_comp_t* component, const char** script, uint64_t* size);
/* The merged global script of the context (the first script pieces of the
 * global and the version files), NUL-terminated, and its size in bytes;
 * UPD_E_EMPTY_SCRIPT (19) when nothing merges. */
int upd_context_get_global_script(upd_context_t* context, const char** script, uint64_t* size);
/* Operations over zones and the repository. */
/* Repairs the repository from the zones that reported no new updates in the
 * last run on this context: the step's result (1, 3 or 5), 1 when there is
 * nothing to check, or the code on failure. */
int upd_context_check_repository(upd_context_t* context);
/* Reads the installed state of the context's components. Status call. */
int upd_context_get_local_components(upd_context_t* context);
/* What an update would download, through progress code 4 and the log: 0, or
 * the code on failure. The metadata goes below the alternate root, or without
 * one to a temporary folder that the call removes. */
int upd_context_get_info_update(upd_context_t* context, upd_zonelist_t* zones);
/* The name lists: names each followed by ";", valid until the same list is
 * asked for again or the context is freed. The version list reads the local
 * components first. Status calls, except the revision list: 0 or -1. */
int upd_context_get_version_names(upd_context_t* context, upd_zonelist_t* zones, const char** names);
int upd_context_get_component_names(upd_context_t* context, upd_zonelist_t* zones, const char** names);
int upd_context_get_revision_names(upd_context_t* context, upd_zonelist_t* zones, const char* component,
                                   const char** names);
/* Fetches the files added by upd_context_add_file into the repository. */
int upd_context_download_files(upd_context_t* context, upd_zonelist_t* zones);
/* For every component, its files are appended to its new files (value 0) or
 * to its removed files (any other value). */
int upd_context_mark_revision_files(upd_context_t* context, int value);

/* The update run. */
/* Brings the repository in step with the first zone of the list that can
 * serve it: 1 nothing changed, 3 a component changed, 5 only the set of
 * components changed; the result code on failure. */
int upd_context_sync(upd_context_t* context, upd_zonelist_t* zones);
/* The same operation as upd_context_sync(). */
int upd_context_update(upd_context_t* context, upd_zonelist_t* zones);

/* Files. */
/* Puts the plain content of a file of the component's target revision into
 * the alternate root (upd_context_set_alternate_root, required: else
 * UPD_E_INVALID_PARAM) under the last element of its name only:
 * "a/readme.txt" and "b/readme.txt" both land on ROOT/readme.txt, and
 * placing the second replaces the first. Move (or install) each placed
 * file before placing the next. *where_is_placed is that path, kept by the
 * component while it lives. */
int upd_comp_place_file(upd_comp_t* component, const upd_finfo_t* file, const char** where_is_placed);
/* Removes a placed file; a missing file is no error. */
int upd_remove_placed_file(const char* where_is_placed);
int upd_finfo_get_name(const upd_finfo_t* file, const char** name);
int upd_finfo_get_size(const upd_finfo_t* file, uint64_t* size);
/* SHA-256 of the plain content, in hexadecimal. */
int upd_finfo_get_hash(const upd_finfo_t* file, const char** hash);
/* The number of records, or -1 on failure. */
int upd_flist_count(const upd_flist_t* list);
int upd_flist_get(const upd_flist_t* list, unsigned index, const upd_finfo_t** file);

/* Rebuilds the database of stored files from the signed XML files of the
 * repository and saves it as {repository_dir}/repodb.xml. A file is taken
 * only when its stored hash matches (check) or, for a packed file, its
 * unpacked content does (unpack_check); with both 0 nothing is taken.
 * 0, or -1 on failure. */
int upd_repodb_rebuild(const char* repository_dir, int check, int unpack_check);

#ifdef __cplusplus
}
#endif

#endif /* VTUPD_UPD_LOADER_H */
