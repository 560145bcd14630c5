// The "exec" command: runs a signed install script.
#pragma once

// Returns 0 when the script ran, 1 when it asks for a reboot, 2 on failure.
// Never throws.
int exec_script_command();
