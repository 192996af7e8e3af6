// A release (or a patch) on its way to the disk: written to a private file as it arrives and
// hashed meanwhile, so that neither the download nor the verification ever holds the file in
// memory, and so that the installation can rename it into place.
//
//   auto file = ReleaseFile::create(download_dirs(install_path, env));   // ".ormi-update-new-XXXXXX", 0600
//   for (chunk : body) file->write(chunk);                              // buffered, hashed
//   file->finish();                                                     // on disk; hash() is final
//   verify over file->hash() (or file->content() for the older algorithm) ...
//   rename(file->path(), install_path); file->placed();
//
// Until placed(), the file is removed when its owner goes: a failed, cancelled or abandoned
// download leaves nothing behind. A process killed meanwhile leaves the file, which is named
// and locked like the installer's new file, so the next start's sweep (update_leftovers.hpp)
// removes it once no running shell holds its lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"
#include "updates/minisign.hpp"

namespace ormi::updates {

// The content is gathered in a buffer; each full buffer is hashed and written by a thread of
// the file's own while the next one fills, so a download is not slowed by the hash. At most
// two buffers are held.
class ReleaseFile {
 public:
  // How much of the content is gathered before it is hashed and written out.
  static constexpr std::size_t buffer_bytes = std::size_t{1} << 20;
  // How many of the first bytes head() keeps (enough for every magic number looked at).
  static constexpr std::size_t head_bytes = 16;

  // A new, empty file named new_file_prefix + six random characters in the first of `dirs`
  // where one can be made (O_EXCL, mode 0600, locked as in use). Fails with the first
  // directory's I/O error when none takes it.
  static shellkit::Result<ReleaseFile> create(const std::vector<std::filesystem::path>& dirs);

  ReleaseFile(ReleaseFile&& other) noexcept;
  ReleaseFile& operator=(ReleaseFile&& other) noexcept;
  ReleaseFile(const ReleaseFile&) = delete;
  ReleaseFile& operator=(const ReleaseFile&) = delete;
  ~ReleaseFile();

  // Appends `chunk`. Fails with the I/O error of an earlier buffer or of this one ("No space
  // left on device (os error 28)", ...); a failed file takes no more.
  shellkit::Status write(std::string_view chunk);
  // Hashes and writes out what is left and waits for it. Afterwards hash() is the content's
  // and nothing more may be written.
  shellkit::Status finish();

  std::uint64_t size() const { return size_; }
  // BLAKE2b-512 of the content. Only after finish().
  const ContentHash& hash() const { return hash_; }
  // The first bytes of the content (fewer when the content is shorter).
  std::string_view head() const { return std::string_view(head_.data(), head_size_); }

  // The whole content, mapped read-only from the file (not copied) on first use and kept
  // mapped while the file lives. Only after finish().
  shellkit::Result<std::string_view> content() const;
  // The file as its signature is checked: hash() and, for the older algorithm, content().
  SignedFile signed_file() const;
  // Exactly `n` bytes from `offset`, read from the file. Only after finish().
  shellkit::Status read_at(std::uint64_t offset, char* into, std::size_t n) const;

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  dev_t device() const { return device_; }

  // Gives the file `permissions` and flushes it to the device. Only after finish().
  shellkit::Status sync(mode_t permissions);
  // The file was renamed into place: its name is no longer removed, its lock is given up.
  void placed();

 private:
  struct Writer;  // the buffers, the hash state and the thread that hashes and writes

  ReleaseFile();
  void discard() noexcept;

  shellkit::UniqueFd fd_;
  shellkit::UniqueFd lock_;  // a duplicate of fd_ holding the lock until placed() or removal
  std::filesystem::path path_;
  dev_t device_ = 0;
  std::unique_ptr<Writer> writer_;  // until finish()
  std::uint64_t size_ = 0;
  std::array<char, head_bytes> head_{};
  std::size_t head_size_ = 0;
  ContentHash hash_{};
  bool finished_ = false;
  bool failed_ = false;
  mutable void* map_ = nullptr;
  mutable std::size_t map_size_ = 0;
};

}  // namespace ormi::updates
