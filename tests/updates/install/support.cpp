/*
 * Builds what the installation tests stand on: temporary directories, files with exact modes,
 * predictable bytes, archives in memory and private mounts. Plain helpers throw when their own
 * setup fails, while the mount classes record an error so that a test can skip. A release is
 * streamed into a ReleaseFile, finished, and then handed to the installer or back to the test.
 * Each mount sits on a ScratchDir it owns and is detached before that directory is deleted.
 */
#include "install/support.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "updates/archive_handles.hpp"

namespace ormi::updates::testing {

ScratchDir::ScratchDir(const fs::path& parent) {
  // mkdtemp overwrites the six X's in place, so it needs a mutable string, which afterwards holds
  // the real name.
  std::string name = (parent / "ormi-test-XXXXXX").string();
  if (!::mkdtemp(name.data())) throw std::runtime_error("mkdtemp in " + parent.string() + ": " + std::strerror(errno));
  path_ = name;
}

ScratchDir::~ScratchDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, std::string_view content, mode_t mode) {
  {
    // The block closes the stream, and so flushes it, before the mode is changed.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  // An explicit chmod gives the exact mode whatever the umask is, and also when the file existed
  // before.
  if (::chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path.string());
}

mode_t permission_bits(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  // Drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
  return st.st_mode & 07777;
}

dev_t device_of(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat " + path.string());
  return st.st_dev;
}

ReleaseFile release_file(std::string_view content, const std::vector<fs::path>& dirs) {
  auto file = ReleaseFile::create(dirs);
  if (!file) throw std::runtime_error("release file: " + file.message());
  // In pieces, as a download arrives.
  for (std::string_view rest = content; !rest.empty();) {
    std::string_view piece = rest.substr(0, 16384);
    if (auto written = file->write(piece); !written) throw std::runtime_error("release file: " + written.message());
    rest.remove_prefix(piece.size());
  }
  if (auto done = file->finish(); !done) throw std::runtime_error("release file: " + done.message());
  // Moves the file out of the local result, so ownership passes to the caller and the file stays
  // on disk.
  return std::move(*file);
}

shellkit::Status install_bytes(std::string_view release, const fs::path& install_path, const CandidateDirs& candidates,
                               const InstallOptions& options, std::vector<fs::path> release_dirs) {
  if (release_dirs.empty()) {
    fs::path dir = install_path.parent_path();
    // A bare name such as "ORMI.AppImage" has an empty parent path, which stands for the current
    // directory.
    release_dirs = {dir.empty() ? fs::path(".") : dir};
    if (!candidates.empty()) release_dirs.push_back(candidates.front());
  }
  // A local owner keeps the release file in existence for the whole installation and lets go of it
  // on return.
  ReleaseFile file = release_file(release, release_dirs);
  return install_appimage(file, install_path, candidates, options);
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  // The order of directory iteration is unspecified, so compare the whole list only when at most
  // one name is expected.
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

std::string pattern_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  // The + 1 gives seed 0 a non-zero state; the shifts below would keep a zero state at zero for
  // ever. Seed 0 starts at 1, which the first round turns into 0x42021, so its first byte is 0x21.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

std::string make_tar_gz(const std::vector<TarEntry>& entries) {
  ArchiveWriter writer(archive_write_new());
  archive* a = writer.get();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  std::string out;
  // Without captures the lambda converts to the C callback libarchive expects, so the output
  // string travels through the client data pointer. Returning the full size reports that
  // everything was taken.
  auto append = [](archive*, void* sink, const void* data, size_t size) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(data), size);
    return static_cast<la_ssize_t>(size);
  };
  if (archive_write_open(a, &out, nullptr, append, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const auto& e : entries) {
    ArchiveEntry entry(archive_entry_new());
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    // A fixed time keeps the clock out of the entries.
    archive_entry_set_mtime(entry.get(), 1700000000, 0);
    switch (e.kind) {
      case TarEntry::Kind::file:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        // The tar header comes before the data and carries the size, so it must be set before the
        // header is written.
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Kind::directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        archive_entry_set_perm(entry.get(), 0755);
        break;
      case TarEntry::Kind::symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_perm(entry.get(), 0777);
        archive_entry_set_symlink(entry.get(), e.content.c_str());
        break;
      case TarEntry::Kind::hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_perm(entry.get(), 0644);
        archive_entry_set_hardlink(entry.get(), e.content.c_str());
        // A hard link is a regular entry that names its target and has no data of its own.
        archive_entry_set_size(entry.get(), 0);
        break;
    }
    if (archive_write_header(a, entry.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    // For links `content` is the target, already stored in the header, so only files with bytes
    // write data.
    if (e.kind == TarEntry::Kind::file && !e.content.empty()) {
      if (archive_write_data(a, e.content.data(), e.content.size()) < 0) {
        throw std::runtime_error(archive_error_string(a));
      }
    }
  }
  // Closing writes the end of the archive and of the gzip stream; `out` is complete only after it.
  if (archive_write_close(a) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
  return out;
}

TmpfsMount::TmpfsMount(std::string_view size) {
  std::string options = "size=" + std::string(size) + ",mode=0755";
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // Runs before dir_ is destroyed, so the directory is no longer a mount point when it is removed.
  // MNT_DETACH works even while something still uses the mount.
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

bool TmpfsMount::set_read_only(bool read_only) {
  unsigned long flags = MS_REMOUNT | (read_only ? MS_RDONLY : 0);
  return ::mount("tmpfs", dir_.path().c_str(), "tmpfs", flags, nullptr) == 0;
}

BindMount::BindMount(const fs::path& source, bool read_only) {
  if (::mount(source.c_str(), dir_.path().c_str(), nullptr, MS_BIND, nullptr) != 0) {
    error_ = std::string("cannot bind-mount: ") + std::strerror(errno);
    return;
  }
  mounted_ = true;
  // A bind mount ignores the read-only flag when it is first made, so a second call remounts it.
  // MS_BIND limits that change to this mount, leaving the source writable.
  if (read_only && ::mount(nullptr, dir_.path().c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    error_ = std::string("cannot make the bind mount read-only: ") + std::strerror(errno);
    ::umount2(dir_.path().c_str(), MNT_DETACH);
    // Keeps the destructor from unmounting a second time and lets the caller see the failure.
    mounted_ = false;
  }
}

BindMount::~BindMount() {
  if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::string base64_of_file(const fs::path& path) {
  std::string bytes = read_file(path);
  // The length macro counts the terminating NUL, which pop_back removes below: 3 bytes need 5
  // characters here and leave 4.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

}  // namespace ormi::updates::testing
