// ormi-delta: makes and applies release patches (see delta_format.hpp).
//
//   ormi-delta make [--level N] [--payload zstd|lzma2] OLD NEW PATCH
//                                               a patch that rebuilds NEW from OLD; N is the zstd
//                                               level the files' frames were made with (without
//                                               it, the level that reproduces them is found); the
//                                               payload's coding is the smaller one without
//                                               --payload
//   ormi-delta apply OLD PATCH OUT              rebuilds the file as the shell does, into OUT as
//                                               it goes
//   ormi-delta info PATCH                       what a shell needs to apply the patch, for the
//                                               release feed: "format N", "zstd X.Y.Z" (the
//                                               libzstd that made it), "level N" (0: none needed)
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/unique_fd.hpp"
#include "updates/delta_format.hpp"
#include "updates/delta_maker.hpp"
#include "updates/delta_patch.hpp"

namespace {

// Used by `apply` alone, both as the limit for opening OLD and in the limits given to apply_patch;
// `make` reads its files without it. The shift is done in std::size_t because 2 << 30 is
// 2147483648, one more than a 32-bit int holds.
constexpr std::size_t max_file = std::size_t{2} << 30;

int usage() {
  std::cerr << "usage: ormi-delta make [--level N] [--payload zstd|lzma2] OLD NEW PATCH\n"
               "       ormi-delta apply OLD PATCH OUT\n"
               "       ormi-delta info PATCH\n";
  return 2;
}

// An empty file is a success. A path that cannot be opened also leaves `into` empty, so is_open()
// is what tells the two apart.
bool read_all(const char* path, std::string& into) {
  std::ifstream in(path, std::ios::binary);
  into.assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad() && in.is_open();
}

bool write_all(const char* path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes what is still buffered, so an error such as a full disk may show only here;
  // the stream must be tested after it.
  out.close();
  return static_cast<bool>(out);
}

int fail(const std::string& what) {
  std::cerr << "ormi-delta: " << what << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  const std::string command = args.front();
  args.erase(args.begin());
  if (command == "make") {
    ormi::updates::delta::MakeOptions options;
    while (args.size() >= 2 && (args[0] == "--level" || args[0] == "--payload")) {
      if (args[0] == "--level") {
        options.level = std::atoi(args[1].c_str());
      } else if (args[1] == "zstd" || args[1] == "lzma2") {
        options.coding = args[1] == "zstd" ? ormi::updates::delta::PayloadCoding::zstd
                                           : ormi::updates::delta::PayloadCoding::lzma2;
      } else {
        return usage();
      }
      args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() != 3) return usage();
    std::string old_file, new_file;
    if (!read_all(args[0].c_str(), old_file)) return fail("cannot read " + args[0]);
    if (!read_all(args[1].c_str(), new_file)) return fail("cannot read " + args[1]);
    ormi::updates::delta::MakeReport report;
    auto patch = ormi::updates::delta::make_patch(old_file, new_file, options, &report);
    if (!patch) return fail(patch.message());
    if (!write_all(args[2].c_str(), *patch)) return fail("cannot write " + args[2]);
    std::cerr << "ormi-delta: " << patch->size() << " bytes; of the new file " << report.copied << " copied, "
              << report.recompressed << " recompressed, " << report.raw << " raw (" << report.frames_kept_raw
              << " frames not reproduced); reference " << report.reference << ", payload " << report.payload << ", code "
              << report.code << "\n";
    return 0;
  }
  if (command == "apply") {
    if (args.size() != 3) return usage();
    auto base = ormi::updates::BaseFile::open(args[0], max_file);
    if (!base) return fail(args[0] + ": " + base.message());
    std::string patch;
    if (!read_all(args[1].c_str(), patch)) return fail("cannot read " + args[1]);
    shellkit::UniqueFd out(::open(args[2].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) return fail("cannot write " + args[2]);
    auto rebuilt = ormi::updates::apply_patch(*base, patch, {max_file, 31}, ormi::updates::fd_sink(out.get()));
    if (!rebuilt) {
      ::unlink(args[2].c_str());
      return fail(rebuilt.message());
    }
    if (::close(out.release()) != 0) return fail("cannot write " + args[2]);
    return 0;
  }
  if (command == "info") {
    if (args.size() != 1) return usage();
    std::string bytes;
    if (!read_all(args[0].c_str(), bytes)) return fail("cannot read " + args[0]);
    auto patch = ormi::updates::delta::parse(bytes, {max_file});
    if (!patch) return fail(patch.message());
    std::cout << "format " << ormi::updates::delta::format_version << "\nzstd "
              << ormi::updates::delta::zstd_version_text(patch->zstd_version) << "\nlevel " << patch->level << "\n";
    return 0;
  }
  return usage();
}
