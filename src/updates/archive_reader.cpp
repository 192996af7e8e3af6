/*
 * Scans an in-memory tar archive header by header and streams the first wanted regular file to a
 * sink in chunks. Nothing is extracted to disk here; the entry's path serves only for matching,
 * messages and the returned info.
 */
#include "updates/archive_reader.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/log.hpp"
#include "updates/archive_handles.hpp"

namespace ormi::updates {
namespace {

constexpr std::size_t chunk_size = 1 << 20;

// libarchive may have no error text to give, hence the fallback for null or empty.
std::string archive_message(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text && *text ? std::string(text) : std::string(fallback);
}

std::string too_large(std::string_view path, std::uint64_t max_size) {
  return "archive entry " + std::string(path) + " is larger than the limit of " + std::to_string(max_size) + " bytes";
}

}  // namespace

bool is_appimage_entry_name(std::string_view path) {
  // The match is case-sensitive and needs a stem: "bin/app.AppImage" passes, while a file named
  // just ".AppImage" has no extension and fails.
  return std::filesystem::path(path).extension() == ".AppImage";
}

shellkit::Result<std::optional<TarEntryInfo>> stream_first_regular_file(
    std::string_view bytes, const std::function<bool(std::string_view path)>& wanted, const ChunkSink& sink,
    std::uint64_t max_size) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return shellkit::fail("could not set up the archive reader");
  archive* a = reader.get();
  // The gzip filter may answer ARCHIVE_WARN when libarchive has to rely on an external program,
  // and that is accepted; the tar format must register without any warning.
  if (archive_read_support_filter_gzip(a) < ARCHIVE_WARN || archive_read_support_format_tar(a) != ARCHIVE_OK) {
    return shellkit::fail(archive_message(a, "gzip-compressed tar archives are not supported"));
  }
  // libarchive reads straight from this memory, so `bytes` must stay valid until the function
  // returns.
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return shellkit::fail(archive_message(a, "the archive cannot be opened"));
  }

  std::vector<char> buffer(chunk_size);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    // Reaching the end without a match is a success with an empty optional, which callers must
    // tell apart from an error.
    if (rc == ARCHIVE_EOF) return std::optional<TarEntryInfo>();
    if (rc == ARCHIVE_RETRY) {
      shellkit::log::warning("skipping an unreadable archive entry: " + archive_message(a, "unknown error"));
      continue;
    }
    if (rc == ARCHIVE_FATAL) return shellkit::fail(archive_message(a, "the archive cannot be read"));
    // ARCHIVE_OK or ARCHIVE_WARN: the header is usable.

    const char* name = archive_entry_pathname(entry);
    if (!name) continue;  // a name that cannot be read is never a match
    // A hard-link entry carries no data of its own, whatever type it reports.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
    std::string path(name);
    if (!wanted(path)) continue;

    // A declared size over the limit is refused before the sink gets anything.
    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > max_size) {
      return shellkit::fail(too_large(path, max_size));
    }
    TarEntryInfo info{path, 0};
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return shellkit::fail(archive_message(a, "the archive entry cannot be read"));
      // The declared size may be absent, so the real bytes are counted too. info.size never
      // exceeds max_size, so the subtraction cannot wrap: with a limit of 10 and 8 bytes streamed,
      // a chunk of 3 fails because 3 > 2. Earlier chunks have already reached the sink by then.
      if (static_cast<std::uint64_t>(n) > max_size - info.size) return shellkit::fail(too_large(path, max_size));
      if (auto written = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
        return written.error();
      }
      info.size += static_cast<std::uint64_t>(n);
    }
    return std::optional<TarEntryInfo>(std::move(info));
  }
}

}  // namespace ormi::updates
