// The system libraries the shell library is linked against that an AppImage
// takes from the host instead of bringing them: GTK 3 and WebKitGTK 4.1. Where
// one is missing (or cannot be loaded), the program says which one and the
// package that provides it on the common distributions, instead of the
// loader's bare error about the shell library.
#pragma once

#include <string>
#include <string_view>

namespace ormi::lib {

struct SystemLibrary {
  std::string_view soname;
  std::string_view name;
  std::string_view debian;  // Debian and Ubuntu
  std::string_view fedora;
  std::string_view arch;
};

inline constexpr SystemLibrary system_libraries[] = {
    {"libgtk-3.so.0", "GTK 3", "libgtk-3-0", "gtk3", "gtk3"},
    {"libwebkit2gtk-4.1.so.0", "WebKitGTK 4.1", "libwebkit2gtk-4.1-0", "webkit2gtk4.1", "webkit2gtk-4.1"},
};

// What the program prints when `library` cannot be loaded (`why`: the loader's message).
std::string missing_library_message(const SystemLibrary& library, std::string_view why);

// Loads each system library (they stay loaded for the shell library); the first
// that cannot be loaded ends the process with its message and status 127, the
// shell's status for a program that cannot be run.
void require_system_libraries();

}  // namespace ormi::lib
