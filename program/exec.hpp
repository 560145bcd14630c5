// The command "exec": runs a signed install script.
#pragma once

// 0: the script ran and left vtupd.need_reboot false; 1: it left it true;
// 2: the script is unsigned or anything failed. Never throws.
int exec_script_command();
