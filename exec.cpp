#include "exec.hpp"

#include "common/logger.hpp"

// Until the script host lands, "exec" ends as a failure that says why.
int exec_script_command() {
  VTLOG(error) << "[ Script ] " << "Script execution failed; the script host is not built into this program.";
  return 2;
}
