// Clearing what installations that never finished left behind.
//
// An installation killed half-way (the machine lost power, the process got SIGKILL) leaves
// its new file beside the AppImage (".ormi-update-new-XXXXXX", up to the AppImage's size) and
// its private temporary directory with the backup ("ormi-update-XXXXXX"); a download killed
// half-way, or a shell ended while a page held a downloaded release, leaves that file under the
// same name beside the AppImage (or in a temporary directory, see download_dirs). Nothing else
// would ever remove them, so each start of the shell does.
#pragma once

#include <cstddef>
#include <filesystem>

#include "updates/appimage_installer.hpp"

namespace ormi::updates {

// Removes, beside `install_path`, the new files of installations and downloads and, in each of
// `candidates`, their temporary directories and downloaded files, taking only entries that
// - are named as an installation names them (prefix and six letters or digits),
// - are a regular file or a directory (no symbolic link) owned by this user, and
// - are not in use: a running installation (of this or another shell) holds a lock on them.
// Answers how many entries were removed. Failures are skipped silently; the next start tries
// again.
std::size_t remove_update_leftovers(const std::filesystem::path& install_path, const CandidateDirs& candidates);

}  // namespace ormi::updates
