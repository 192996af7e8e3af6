#include "updates/release_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/os_error.hpp"
#include "updates/appimage_installer.hpp"

namespace ormi::updates {
namespace fs = std::filesystem;
namespace {

static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64,
              "the hash state must fit its room in ReleaseFile");
static_assert(std::tuple_size_v<ContentHash> == crypto_generichash_BYTES_MAX);

shellkit::Error io_error(int err) { return shellkit::fail(shellkit::os_error_text(err)); }

crypto_generichash_state* state_of(std::array<unsigned char, 384>& room) {
  return reinterpret_cast<crypto_generichash_state*>(room.data());
}

}  // namespace

shellkit::Result<ReleaseFile> ReleaseFile::create(const std::vector<fs::path>& dirs) {
  std::optional<int> first_error;
  for (const fs::path& dir : dirs) {
    std::string name = (dir / (std::string(new_file_prefix) + "XXXXXX")).string();
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
    if (fd < 0) {
      if (!first_error) first_error = errno;
      continue;
    }
    ReleaseFile file;
    file.fd_.reset(fd);
    file.path_ = name;
    // The lock tells a later start's sweep that this file is in use. It is held through a
    // duplicate, so that closing the written descriptor can still report a delayed error.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    file.lock_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !file.lock_) return io_error(errno);  // the file goes with `file`
    file.device_ = st.st_dev;
    if (sodium_init() < 0) return shellkit::fail("The cryptography library could not be initialised");
    crypto_generichash_init(state_of(file.hash_state_), nullptr, 0, crypto_generichash_BYTES_MAX);
    file.buffer_.resize(buffer_bytes);
    return file;
  }
  return io_error(first_error.value_or(ENOENT));
}

ReleaseFile::ReleaseFile(ReleaseFile&& other) noexcept { *this = std::move(other); }

ReleaseFile& ReleaseFile::operator=(ReleaseFile&& other) noexcept {
  if (this == &other) return *this;
  discard();
  fd_ = std::move(other.fd_);
  lock_ = std::move(other.lock_);
  path_ = std::exchange(other.path_, {});
  device_ = other.device_;
  buffer_ = std::move(other.buffer_);
  buffered_ = std::exchange(other.buffered_, 0);
  size_ = other.size_;
  head_ = other.head_;
  head_size_ = other.head_size_;
  hash_state_ = other.hash_state_;
  hash_ = other.hash_;
  finished_ = other.finished_;
  failed_ = other.failed_;
  map_ = std::exchange(other.map_, nullptr);
  map_size_ = std::exchange(other.map_size_, 0);
  return *this;
}

ReleaseFile::~ReleaseFile() { discard(); }

void ReleaseFile::discard() noexcept {
  if (map_) ::munmap(map_, map_size_);
  map_ = nullptr;
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  lock_.reset();
}

shellkit::Status ReleaseFile::write(std::string_view chunk) {
  if (finished_ || failed_ || !fd_) return shellkit::fail("the release file takes no more data");
  crypto_generichash_update(state_of(hash_state_), reinterpret_cast<const unsigned char*>(chunk.data()), chunk.size());
  if (head_size_ < head_.size()) {
    const std::size_t n = std::min(head_.size() - head_size_, chunk.size());
    std::memcpy(head_.data() + head_size_, chunk.data(), n);
    head_size_ += n;
  }
  size_ += chunk.size();
  while (!chunk.empty()) {
    const std::size_t n = std::min(buffer_.size() - buffered_, chunk.size());
    std::memcpy(buffer_.data() + buffered_, chunk.data(), n);
    buffered_ += n;
    chunk.remove_prefix(n);
    if (buffered_ == buffer_.size()) {
      if (auto written = flush(); !written) return written;
    }
  }
  return {};
}

shellkit::Status ReleaseFile::flush() {
  std::size_t at = 0;
  while (at < buffered_) {
    const ssize_t n = ::write(fd_.get(), buffer_.data() + at, buffered_ - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed_ = true;
      return io_error(errno);
    }
    at += static_cast<std::size_t>(n);  // a short write goes on with the rest
  }
  buffered_ = 0;
  return {};
}

shellkit::Status ReleaseFile::finish() {
  if (finished_) return {};
  if (failed_ || !fd_) return shellkit::fail("the release file takes no more data");
  if (auto written = flush(); !written) return written;
  crypto_generichash_final(state_of(hash_state_), hash_.data(), hash_.size());
  finished_ = true;
  std::vector<char>().swap(buffer_);
  return {};
}

shellkit::Result<std::string_view> ReleaseFile::content() const {
  if (!finished_) return shellkit::fail("the release file is not complete");
  if (size_ == 0) return std::string_view();
  if (!map_) {
    void* at = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_.get(), 0);
    if (at == MAP_FAILED) return io_error(errno);
    // Read once from start to end (hashing, verifying): the kernel may read ahead and drop
    // what is behind.
    ::madvise(at, static_cast<std::size_t>(size_), MADV_SEQUENTIAL);
    map_ = at;
    map_size_ = static_cast<std::size_t>(size_);
  }
  return std::string_view(static_cast<const char*>(map_), map_size_);
}

SignedFile ReleaseFile::signed_file() const {
  return SignedFile{hash_, [this] { return content(); }};
}

shellkit::Status ReleaseFile::read_at(std::uint64_t offset, char* into, std::size_t n) const {
  if (!finished_) return shellkit::fail("the release file is not complete");
  if (offset > size_ || n > size_ - offset) return shellkit::fail("a read beyond the end of the release file");
  while (n > 0) {
    const ssize_t got = ::pread(fd_.get(), into, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return io_error(errno);
    if (got == 0) return shellkit::fail("the release file shrank while it was read");
    into += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

shellkit::Status ReleaseFile::sync(mode_t permissions) {
  if (!finished_) return shellkit::fail("the release file is not complete");
  if (::fchmod(fd_.get(), permissions) != 0) return io_error(errno);
  if (::fsync(fd_.get()) != 0) return io_error(errno);
  return {};
}

void ReleaseFile::placed() {
  path_.clear();
  lock_.reset();
}

}  // namespace ormi::updates
