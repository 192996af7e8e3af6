// The application's icon under a name of the user's icon theme, for programs
// that look the name up (a notification server given the executable's name as
// the notification's icon). An AppImage installs nothing system-wide, so the
// shell run from one puts this one file in the user's data directory itself.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/core/result.hpp"

namespace ormi::desktop {

// Copies the PNG `source` (at most 1 MiB) to
// <data_home>/icons/hicolor/<size_dir>/apps/<name>.png when nothing is at that
// path yet, not even a dangling link. Never replaces a file: one that appears
// meanwhile stays as it is. Creates the directories above it as needed.
shellkit::Status provide_user_icon(const std::filesystem::path& source, const std::filesystem::path& data_home,
                                   std::string_view size_dir, std::string_view name);

}  // namespace ormi::desktop
