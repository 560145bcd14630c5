// The platform layer: what the system is and what it runs on.
#pragma once

#include <string>

namespace common {
namespace platform {

void init();

std::string get_os_full_name();
std::string get_os_short_name();
// Architecture of the running system: "x86" or "x64".
std::string get_arch();
// Architecture this program was built for, by the same mapping.
std::string get_build_arch();

// Hands the allocator's free memory back to the system where the allocator
// can (the C library's trim on glibc); nothing elsewhere. For after a burst
// of work on other threads, whose free memory the allocator keeps resident.
void return_free_memory();

bool is_windows();
bool is_win2k();
bool is_winxp();
bool is_win2k3();
bool is_win2k8();
bool is_win2k12();
bool is_win2k12r2();
bool is_vista();
bool is_win7();
bool is_win8();
bool is_win81();

}  // namespace platform
}  // namespace common
