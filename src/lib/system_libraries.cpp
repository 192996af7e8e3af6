#include "lib/system_libraries.hpp"

#include <dlfcn.h>

#include <cstdio>

#include "platform/core/fatal.hpp"

namespace ormi::lib {

std::string missing_library_message(const SystemLibrary& library, std::string_view why) {
  std::string text = "ORMI needs " + std::string(library.name) + " (" + std::string(library.soname) +
                     "), which cannot be loaded: " + std::string(why) + "\n";
  text += "Install it with the system's package manager:\n";
  text += "  Debian, Ubuntu:  sudo apt install " + std::string(library.debian) + "\n";
  text += "  Fedora:          sudo dnf install " + std::string(library.fedora) + "\n";
  text += "  Arch Linux:      sudo pacman -S " + std::string(library.arch) + "\n";
  return text;
}

void require_system_libraries() {
  for (const SystemLibrary& library : system_libraries) {
    // Kept loaded: the shell library, loaded next, uses this copy. A library
    // that is missing, or one of its own dependencies, fails here; its symbols
    // bind on first call, as the shell library's dependencies do (run.cpp).
    if (dlopen(std::string(library.soname).c_str(), RTLD_LAZY | RTLD_LOCAL)) continue;
    const char* why = dlerror();
    const std::string text = missing_library_message(library, why ? why : "(unknown)");
    std::fputs(text.c_str(), stderr);
    shellkit::end_process(127);
  }
}

}  // namespace ormi::lib
