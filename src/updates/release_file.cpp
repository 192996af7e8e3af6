#include "updates/release_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/core/os_error.hpp"
#include "updates/appimage_installer.hpp"

namespace ormi::updates {
namespace fs = std::filesystem;
namespace {

static_assert(std::tuple_size_v<ContentHash> == crypto_generichash_BYTES_MAX);

shellkit::Error io_error(int err) { return shellkit::fail(shellkit::os_error_text(err)); }

// Writes all of `data` at the descriptor's position, going on after short writes; 0 or the
// error number.
int write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

// One buffer fills on the caller's thread while the other is hashed and written on the
// writer's. The writer thread starts with the first full buffer (a file smaller than one is
// hashed and written on the caller's thread) and never allocates.
struct ReleaseFile::Writer {
  explicit Writer(int fd) : fd(fd), filling(buffer_bytes), handed(buffer_bytes) {
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { stop(); }

  // The caller's side: appends, handing over every full buffer.
  int append(std::string_view chunk) {
    while (!chunk.empty()) {
      const std::size_t n = std::min(filling.size() - filled, chunk.size());
      std::memcpy(filling.data() + filled, chunk.data(), n);
      filled += n;
      chunk.remove_prefix(n);
      if (filled == filling.size()) {
        if (int err = hand_over()) return err;
      }
    }
    return 0;
  }

  // Hashes and writes what is left, waits for the writer and ends it.
  int drain(ContentHash& hash) {
    int err = wait_idle();
    if (!err && filled > 0) err = process(filling.data(), filled);
    filled = 0;
    stop();
    if (!err) crypto_generichash_final(&state, hash.data(), hash.size());
    return err;
  }

 private:
  int process(const char* data, std::size_t size) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(data), size);
    return write_all(fd, data, size);
  }

  int wait_idle() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !busy; });
    return error;
  }

  int hand_over() {
    if (!thread.joinable()) {
      try {
        thread = std::thread([this] { run(); });
      } catch (const std::system_error&) {
        // No thread to be had: the caller's thread does the work.
        const int err = process(filling.data(), filled);
        filled = 0;
        return err;
      }
    }
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return !busy; });
    if (error) return error;
    filling.swap(handed);
    handed_size = filled;
    filled = 0;
    busy = true;
    changed.notify_all();
    return 0;
  }

  void run() noexcept {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return busy || stopping; });
      if (!busy) return;
      lock.unlock();
      const int err = process(handed.data(), handed_size);
      lock.lock();
      error = err;
      busy = false;
      changed.notify_all();
    }
  }

  void stop() noexcept {
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(mutex);
      stopping = true;
      changed.notify_all();
    }
    thread.join();
  }

  const int fd;
  crypto_generichash_state state;
  std::vector<char> filling, handed;
  std::size_t filled = 0, handed_size = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool busy = false, stopping = false;
  int error = 0;
  std::thread thread;
};

ReleaseFile::ReleaseFile() = default;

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
    // duplicate, so that the written descriptor can be closed on its own.
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
    file.lock_.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !file.lock_) return io_error(errno);  // the file goes with `file`
    file.device_ = st.st_dev;
    if (sodium_init() < 0) return shellkit::fail("The cryptography library could not be initialised");
    file.writer_ = std::make_unique<Writer>(fd);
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
  writer_ = std::move(other.writer_);
  size_ = other.size_;
  head_ = other.head_;
  head_size_ = other.head_size_;
  hash_ = other.hash_;
  finished_ = other.finished_;
  failed_ = other.failed_;
  map_ = std::exchange(other.map_, nullptr);
  map_size_ = std::exchange(other.map_size_, 0);
  return *this;
}

ReleaseFile::~ReleaseFile() { discard(); }

void ReleaseFile::discard() noexcept {
  writer_.reset();  // ends its thread before the descriptor goes
  if (map_) ::munmap(map_, map_size_);
  map_ = nullptr;
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  lock_.reset();
}

shellkit::Status ReleaseFile::write(std::string_view chunk) {
  if (finished_ || failed_ || !writer_) return shellkit::fail("the release file takes no more data");
  if (head_size_ < head_.size()) {
    const std::size_t n = std::min(head_.size() - head_size_, chunk.size());
    std::memcpy(head_.data() + head_size_, chunk.data(), n);
    head_size_ += n;
  }
  size_ += chunk.size();
  if (int err = writer_->append(chunk)) {
    failed_ = true;
    return io_error(err);
  }
  return {};
}

shellkit::Status ReleaseFile::finish() {
  if (finished_) return {};
  if (failed_ || !writer_) return shellkit::fail("the release file takes no more data");
  const int err = writer_->drain(hash_);
  writer_.reset();
  if (err) {
    failed_ = true;
    return io_error(err);
  }
  finished_ = true;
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
