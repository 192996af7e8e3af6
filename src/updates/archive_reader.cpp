#include "updates/archive_reader.hpp"

#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/core/log.hpp"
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

// An archive read from a file by offset, in blocks of chunk_size.
struct FileSource {
  int fd = -1;
  off_t offset = 0;
  std::vector<char> block = std::vector<char>(chunk_size);
};

la_ssize_t read_file_block(archive* a, void* user, const void** buffer) {
  auto* source = static_cast<FileSource*>(user);
  for (;;) {
    const ssize_t n = ::pread(source->fd, source->block.data(), source->block.size(), source->offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "the archive cannot be read from its file");
      return -1;
    }
    source->offset += n;
    *buffer = source->block.data();
    return n;
  }
}

// Opens the reader on its source (`open` calls one of libarchive's open functions), then
// streams the wanted entry.
template <class Open>
shellkit::Result<std::optional<TarEntryInfo>> stream_from(Open open, const std::function<bool(std::string_view)>& wanted,
                                                          const ChunkSink& sink, std::uint64_t max_size);

}  // namespace

bool is_appimage_entry_name(std::string_view path) {
  // The match is case-sensitive and needs a stem: "bin/app.AppImage" passes, while a file named
  // just ".AppImage" has no extension and fails.
  return std::filesystem::path(path).extension() == ".AppImage";
}

shellkit::Result<std::optional<TarEntryInfo>> stream_first_regular_file(
    std::string_view bytes, const std::function<bool(std::string_view path)>& wanted, const ChunkSink& sink,
    std::uint64_t max_size) {
  return stream_from([&](archive* a) { return archive_read_open_memory(a, bytes.data(), bytes.size()); }, wanted, sink,
                     max_size);
}

shellkit::Result<std::optional<TarEntryInfo>> stream_first_regular_file(
    int fd, const std::function<bool(std::string_view path)>& wanted, const ChunkSink& sink, std::uint64_t max_size) {
  FileSource source{fd};
  return stream_from([&](archive* a) { return archive_read_open(a, &source, nullptr, read_file_block, nullptr); },
                     wanted, sink, max_size);
}

namespace {

template <class Open>
shellkit::Result<std::optional<TarEntryInfo>> stream_from(Open open, const std::function<bool(std::string_view)>& wanted,
                                                          const ChunkSink& sink, std::uint64_t max_size) {
  ArchiveReader reader(archive_read_new());
  if (!reader) return shellkit::fail("could not set up the archive reader");
  archive* a = reader.get();
  if (archive_read_support_filter_gzip(a) < ARCHIVE_WARN || archive_read_support_format_tar(a) != ARCHIVE_OK) {
    return shellkit::fail(archive_message(a, "gzip-compressed tar archives are not supported"));
  }
  if (open(a) != ARCHIVE_OK) return shellkit::fail(archive_message(a, "the archive cannot be opened"));

  std::vector<char> buffer(chunk_size);
  for (;;) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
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

    if (archive_entry_size_is_set(entry) && archive_entry_size(entry) >= 0 &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > max_size) {
      return shellkit::fail(too_large(path, max_size));
    }
    TarEntryInfo info{path, 0};
    for (;;) {
      la_ssize_t n = archive_read_data(a, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) return shellkit::fail(archive_message(a, "the archive entry cannot be read"));
      if (static_cast<std::uint64_t>(n) > max_size - info.size) return shellkit::fail(too_large(path, max_size));
      if (auto written = sink(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
        return written.error();
      }
      info.size += static_cast<std::uint64_t>(n);
    }
    return std::optional<TarEntryInfo>(std::move(info));
  }
}

}  // namespace
}  // namespace ormi::updates
