// Signing files for download tests with the minisign tool, as packaging/release.sh signs them.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "updates/update_check.hpp"

namespace ormi::updates::testing {

// The release script's trusted comments, with a fixed time.
inline constexpr std::string_view signing_time = "2026-12-01T10:00:00Z";
std::string release_comment(std::string_view version, std::string_view target = "linux-x86_64-appimage");
std::string patch_comment(std::string_view from, std::string_view to,
                          std::string_view target = "linux-x86_64-appimage");

// What a check run by 0.2.9 records for release 0.3.0 under linux-x86_64-appimage (looking up
// the plain linux-x86_64 too), downloaded from `url`, for the AppImage at `install_path`.
UpdateRecord release_record(std::string url, std::string signature, std::filesystem::path install_path,
                            std::string pubkey);

// Two passwordless key pairs, "key" and "other", made in `dir`.
class ReleaseSigner {
 public:
  explicit ReleaseSigner(std::filesystem::path dir);
  // The Base64 of the signature file of `file` with `comment` as its trusted comment, as a
  // feed carries it; `legacy` signs the file itself (minisign -l) instead of its hash.
  std::string sign(const std::filesystem::path& file, const std::string& comment, std::string_view key = "key",
                   bool legacy = false) const;
  // The Base64 of the public key file, as the build setting carries it.
  std::string public_key(std::string_view key = "key") const;

 private:
  std::filesystem::path dir_;
};

}  // namespace ormi::updates::testing
