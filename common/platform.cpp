/*
 * Reports the operating system and processor architecture, and lets callers give unused heap
 * memory back. The system names and version checks are fixed answers for a Unix build; only
 * get_arch asks the kernel. Both architecture queries go through arch_name, so the running machine
 * and the build target come out in the same terms and can be compared.
 */
#include "common/platform.hpp"

#include <cstring>

#include <sys/utsname.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace common {
namespace platform {

namespace {

// The one mapping from machine names to the architecture names that select
// files in the zones.
std::string arch_name(const char* machine) {
  static const struct {
    const char* machine;
    const char* name;
  } table[] = {
      {"i386", "x86"}, {"i486", "x86"}, {"i586", "x86"}, {"i686", "x86"},
      {"x86", "x86"},  {"x86_64", "x64"}, {"amd64", "x64"},
  };
  for (const auto& row : table) {
    if (std::strcmp(row.machine, machine) == 0) return row.name;
  }
  // A machine missing from the table keeps its own name: "aarch64" comes back as "aarch64", not as
  // an error.
  return machine;
}

const char* build_machine() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__i386__) || defined(_M_IX86)
  return "i386";
#else
#error "unsupported build architecture"
#endif
}

struct platform_init_t {
  platform_init_t() { init(); }
} platform_init;

}  // namespace

void init() {}

std::string get_os_full_name() { return "Unix OS"; }
std::string get_os_short_name() { return "unix"; }

std::string get_arch() {
  struct utsname u;
  // When uname fails, the build's architecture stands in, so the result is never empty.
  if (::uname(&u) != 0) return arch_name(build_machine());
  return arch_name(u.machine);
}

std::string get_build_arch() { return arch_name(build_machine()); }

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

bool is_windows() { return false; }
bool is_win2k() { return false; }
bool is_winxp() { return false; }
bool is_win2k3() { return false; }
bool is_win2k8() { return false; }
bool is_win2k12() { return false; }
bool is_win2k12r2() { return false; }
bool is_vista() { return false; }
bool is_win7() { return false; }
bool is_win8() { return false; }
bool is_win81() { return false; }

}  // namespace platform
}  // namespace common
