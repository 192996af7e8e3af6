// Reading one file out of a gzip-compressed tar archive, in memory or in a file, without ever
// writing anything under the names the archive gives.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ormi::updates {

// Receives the bytes of the chosen entry in order; a failure stops the reading and is passed on.
using ChunkSink = std::function<shellkit::Status(std::string_view chunk)>;

struct TarEntryInfo {
  std::string path;        // as stored in the archive
  std::uint64_t size = 0;  // bytes streamed to the sink
};

// Whether an entry name has the extension "AppImage" (as std::filesystem::path::extension sees it).
bool is_appimage_entry_name(std::string_view path);

// Streams the first regular file, in archive order, whose path satisfies `wanted` to `sink`.
// Only gzip compression and the tar formats are accepted. Directories, symbolic links, hard
// links, devices and every other kind of entry are passed over, as are entries whose header
// cannot be read. Gives nullopt when no entry qualifies. Fails with libarchive's message when
// the archive cannot be read on, with the sink's failure, or with
//   "archive entry <path> is larger than the limit of <max_size> bytes"
// as soon as the entry turns out to be larger than `max_size` (before any byte past the limit
// reaches the sink).
shellkit::Result<std::optional<TarEntryInfo>> stream_first_regular_file(
    std::string_view archive, const std::function<bool(std::string_view path)>& wanted, const ChunkSink& sink,
    std::uint64_t max_size);
// The same for the archive in the open file `fd`, read from its start by offset (the
// descriptor's own position is neither used nor moved).
shellkit::Result<std::optional<TarEntryInfo>> stream_first_regular_file(
    int fd, const std::function<bool(std::string_view path)>& wanted, const ChunkSink& sink, std::uint64_t max_size);

}  // namespace ormi::updates
