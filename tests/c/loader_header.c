/* Compiled as C: the loader header must stay plain C. */
#include <string.h>

#include "upd-loader.h"

int loader_header_c_check(void) {
  upd_context_t* context = NULL;
  const char* message = upd_get_last_error_message();
  (void)context;
  if (message == NULL) return -100;
  if (upd_get_last_error_code() == UPD_OK && strcmp(message, "operation successful") != 0) return -101;
  return upd_get_last_error_code();
}
