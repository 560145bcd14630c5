/* A host built outside the project against the installed engine, with only
 * what pkg-config gives it. Argument: an empty directory it may use as
 * repository. Prints what it did; exits 0 when every call behaved. */
#include <stdio.h>
#include <string.h>

#include <upd-loader.h>

/* Decides the exit status at the end of main. */
static int failures = 0;

/* Counts a failed check and goes on, so one run reports all of them. The error it prints is the
   loader's last one, which belongs to the check if no other loader call came in between. */
static void expect(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s (last error %d: %s)\n", what, upd_get_last_error_code(),
            upd_get_last_error_message());
    ++failures;
  }
}

int main(int argc, char** argv) {
  upd_context_t* context;
  upd_zonelist_t* zones;
  upd_comp_t* component = NULL;
  upd_comp_info_t info;
  char address[4096];

  if (argc != 2) {
    fprintf(stderr, "usage: host REPOSITORY-DIR\n");
    /* Kept apart from 1, which stands for failed checks. */
    return 2;
  }
  context = upd_context_create();
  zones = upd_zonelist_create();
  expect(context != NULL && zones != NULL, "create");

  snprintf(address, sizeof address, "file://%s", argv[1]);
  expect(upd_zonelist_add_zone(zones, address, "") == 0, "directory zone");
  /* The operands of && run from left to right, so the error code and text are read after the
     refused call has set them. */
  expect(upd_zonelist_add_zone(zones, "https://127.0.0.1/", "") == -1 &&
             upd_get_last_error_code() == UPD_E_INVALID_PARAM &&
             strstr(upd_get_last_error_message(), "unknown protocol") != NULL,
         "https zone refused");

  expect(upd_context_set_version(context, "1.0") == 0, "version");
  expect(upd_context_set_repository(context, argv[1], NULL) == 0, "repository");
  memset(&info, 0, sizeof info);
  info.name = "core";
  info.group = "base";
  info.current_rev = 3;
  expect(upd_context_add_component(context, &info, "suite") == 0, "add component");
  expect(upd_context_get_component_count(context) == 1 && upd_context_get_product_count(context) == 1, "counts");
  expect(upd_context_get_component(context, 0, &component) == 0, "get component");
  /* Cleared so that the name and revision compared next can come from upd_comp_get_info alone.
     strcmp is reached after that call has returned 0; until then the name is null. */
  memset(&info, 0, sizeof info);
  expect(upd_comp_get_info(component, &info) == 0 && strcmp(info.name, "core") == 0 && info.current_rev == 3,
         "component info");
  expect(upd_flist_count(info.all_files) == 0, "empty file list");
  expect(upd_repodb_rebuild(argv[1], 1, 1) == 0, "repository database rebuilt");

  upd_zonelist_free(zones);
  upd_context_free(context);
  /* The refused zone had set an error, so UPD_OK here also shows that a later call cleared it. */
  expect(upd_get_last_error_code() == UPD_OK, "freed");
  printf("host: %d failures\n", failures);
  return failures == 0 ? 0 : 1;
}
