/* The update engine's loader interface: plain functions over opaque handles.
 *
 * Conventions
 * - Handles are pointers to incomplete types. A context and a zone list are
 *   created and freed by the host; products, components, file lists and file
 *   records belong to the context (or to the list that holds them) and must
 *   not be freed by the host.
 * - No exception crosses this interface. Every call stores its outcome as the
 *   process-wide last error: code 0 and "operation successful" on success, a
 *   result code (UPD_E_*) and its message on failure.
 * - Status calls return 0 (or a success value of their own) on success and the
 *   result code on failure; creation calls return the handle or NULL; a few
 *   calls return -1 on failure, and the code is then read with
 *   upd_get_last_error_code().
 * - The text returned by upd_get_last_error_message() stays valid until the
 *   next call that sets the last error. The two getters never change it.
 * - One calling thread at a time: the last error is one global pair.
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
 * inside it. Every record handed to a callback, and everything it points to,
 * is valid only during the call. */

/* Progress codes and their information records. */
enum upd_progress_code {
  UPD_PROGRESS_ZONE = 0,      /* const char* const*: the zone's name */
  UPD_PROGRESS_TRANSFER = 1,  /* const upd_transfer_info_t* */
  UPD_PROGRESS_STAGE = 2,     /* const upd_stage_info_t* */
  UPD_PROGRESS_INFO = 4,      /* const upd_info_stage_t* */
  UPD_PROGRESS_META = 5       /* const upd_metainfo_t* */
};

/* Bytes received by one zone. */
typedef struct upd_transfer_info_t {
  uint64_t total;      /* bytes expected for the whole download phase; 0: unknown */
  uint64_t done;       /* bytes received by the zone so far */
  uint64_t speed;      /* bytes per second */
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
typedef void (*upd_log_cb_t)(void* user_data, int level, const char* text, size_t length);

/* Copied as a whole into a context; any member may be NULL. */
typedef struct upd_callbacks_t {
  upd_progress_cb_t progress;
  upd_log_cb_t log;
  void* user_data;
} upd_callbacks_t;

/* The code of the last call. */
int upd_get_last_error_code(void);
/* The message of the last call: a what() text or an error's diagnostic text. */
const char* upd_get_last_error_message(void);

#ifdef __cplusplus
}
#endif

#endif /* VTUPD_UPD_LOADER_H */
