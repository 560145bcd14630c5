/* Compiled as C: the loader header must stay plain C. */
#include <string.h>

#include "upd-loader.h"

/* Exercises the loader interface from C and reports through one int, 0 for success. The first
   function looks only at the last-error pair and passes the code on when the text agrees with it.
   The second creates its handles, runs a chain of calls in which the first surprise sets a
   negative step and skips the rest, then frees the handles on one shared exit path. */
int loader_header_c_check(void) {
  upd_context_t* context = NULL;
  const char* message = upd_get_last_error_message();
  (void)context;
  if (message == NULL) return -100;
  if (upd_get_last_error_code() == UPD_OK && strcmp(message, "operation successful") != 0) return -101;
  return upd_get_last_error_code();
}

/* A few entries as a C host calls them: 0 when each behaved, else the
 * negative number of the first step that did not. */
int loader_header_c_entries(const char* repository) {
  upd_context_t* context = upd_context_create();
  upd_zonelist_t* zones = upd_zonelist_create();
  upd_comp_info_t info;
  upd_comp_t* component = NULL;
  upd_product_t* product = NULL;
  upd_product_info_t product_info;
  int step = 0;

  /* Zeroed so that the members not set below reach the loader as null or zero. */
  memset(&info, 0, sizeof info);
  info.name = "core";
  info.group = "base";
  info.old_ts = 7;
  if (context == NULL || zones == NULL) step = -1;
  else if (upd_context_set_flags(context, UPD_FLAG_INTERACTIVE | UPD_FLAG_SYNCHRONIZATION) != UPD_OK) step = -2;
  else if (upd_context_set_repository(context, repository, "") != UPD_OK) step = -3;
  else if (upd_context_add_component(context, &info, "suite") != UPD_OK) step = -4;
  else if (upd_context_get_component(context, 0, &component) != UPD_OK) step = -5;
  else if (upd_comp_get_info(component, &info) != UPD_OK || info.old_ts != 7) step = -6;
  else if (upd_flist_count(info.all_files) != 0) step = -7;
  else if (upd_flist_count(NULL) != -1 || upd_get_last_error_code() != UPD_E_INVALID_PARAM) step = -8;
  else if (upd_context_get_product(context, 0, &product) != UPD_OK) step = -9;
  else if (upd_product_get_info(product, &product_info) != UPD_OK || strcmp(product_info.group, "base") != 0)
    step = -10;
  else if (upd_zonelist_add_zone(zones, "https://127.0.0.1/", "") != -1) step = -11;
  else if (upd_context_get_component(context, 1, &component) != UPD_E_OUT_OF_RANGE) step = -12;
  upd_zonelist_free(zones);
  upd_context_free(context);
  /* Step -12 ends in an expected out-of-range error, so an OK code here shows that the calls after
     it cleared it. */
  if (step == 0 && upd_get_last_error_code() != UPD_OK) step = -13;
  return step;
}
