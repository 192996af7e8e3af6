/*
 * Installs a PNG of limited size into a user's icon theme without replacing what is there. The
 * source is read and checked before any directory is created, then written to a temporary file
 * beside the target and given its final name in one step, so a program looking the icon up finds
 * no half-written file. A target that already exists counts as success, and failures after the
 * temporary file is created remove it again.
 */
#include "desktop/user_icon.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "platform/core/plain_name.hpp"
#include "platform/core/unique_fd.hpp"

namespace ormi::desktop {

namespace {

constexpr std::size_t max_icon_bytes = 1024 * 1024;
constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";

shellkit::Status failure(const std::string& what) { return shellkit::fail(what + ": " + std::strerror(errno)); }

shellkit::Result<std::string> read_png(const std::filesystem::path& source) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return shellkit::fail("cannot read " + source.string());
  // One byte more than the limit is asked for, so that a source of exactly 1048576 bytes passes
  // while a longer one fills 1048577 and is refused without reading the rest.
  std::string data(max_icon_bytes + 1, '\0');
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > max_icon_bytes) return shellkit::fail(source.string() + " is larger than 1 MiB");
  // For a source shorter than the signature, even an empty one, compare sees fewer bytes and
  // reports a difference, so it is refused here too.
  if (data.compare(0, png_signature.size(), png_signature) != 0) return shellkit::fail(source.string() + " is not a PNG");
  return data;
}

}  // namespace

shellkit::Status provide_user_icon(const std::filesystem::path& source, const std::filesystem::path& data_home,
                                   std::string_view size_dir, std::string_view name) {
  if (!shellkit::plain_name(name) || !shellkit::plain_name(size_dir)) return shellkit::fail("invalid icon name");
  if (!data_home.is_absolute()) return shellkit::fail("the data directory " + data_home.string() + " is not absolute");
  const std::filesystem::path dir = data_home / "icons" / "hicolor" / std::string(size_dir) / "apps";
  const std::filesystem::path target = dir / (std::string(name) + ".png");
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return {};  // someone's, or ours from an earlier run
  // ENOENT also covers missing parent directories, which are created below.
  if (errno != ENOENT) return failure("cannot look at " + target.string());

  auto png = TRY(read_png(source));
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return shellkit::fail("cannot create " + dir.string() + ": " + ec.message());

  // In the target's own directory, because neither rename nor link can cross file systems.
  // mkostemp writes the chosen name back into temp.
  std::string temp = (dir / ("." + std::string(name) + ".png.XXXXXX")).string();
  shellkit::UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (!fd) return failure("cannot create a file in " + dir.string());
  const auto discard = [&] { ::unlink(temp.c_str()); };
  std::size_t done = 0;
  while (done < png.size()) {
    ssize_t n = ::write(fd.get(), png.data() + done, png.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The message is built before discard(), whose unlink may change errno.
      shellkit::Status failed = failure("cannot write " + temp);
      discard();
      return failed;
    }
    done += static_cast<std::size_t>(n);
  }
  // mkostemp creates the file readable by its owner only. release() gives up the descriptor so
  // that it is not closed twice; if fchmod fails, fd still closes it.
  if (::fchmod(fd.get(), 0644) != 0 || ::close(fd.release()) != 0) {
    shellkit::Status failed = failure("cannot write " + temp);
    discard();
    return failed;
  }
  // Into place only where the name is still free.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return {};
  // link also refuses an existing name, so nothing is replaced on this path either.
  if (errno == EINVAL && ::link(temp.c_str(), target.c_str()) == 0) {  // a file system without RENAME_NOREPLACE
    discard();
    return {};
  }
  // errno comes from link if that was tried, else from renameat2.
  const bool taken = errno == EEXIST;
  shellkit::Status failed = taken ? shellkit::Status{} : failure("cannot put the icon at " + target.string());
  discard();
  return failed;
}

}  // namespace ormi::desktop
