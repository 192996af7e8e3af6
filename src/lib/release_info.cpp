// `ormi-desktop --release-info`: what this build of the shell says about itself, read from
// the configuration record the running shell uses, so that a release can be checked against
// what it contains:
//
//   version 0.3.0
//   package-kind appimage
//   updater-pubkey <Base64 of the minisign public key file>
#include <cstdio>
#include <string>

#include "lib/plugins.hpp"
#include "ormi/build_settings.hpp"

namespace ormi {
namespace {

int print_release_info() {
  auto record = lib::shell_record();
  if (!record) {
    std::fprintf(stderr, "cannot build the configuration record: %s\n", record.message().c_str());
    return 1;
  }
  const nlohmann::json* updater = record->service("updater");
  std::string pubkey;
  if (updater && updater->contains("pubkey") && (*updater)["pubkey"].is_string()) {
    pubkey = (*updater)["pubkey"].get<std::string>();
  }
  std::printf("version %s\npackage-kind %.*s\nupdater-pubkey %s\n", record->version.c_str(),
              static_cast<int>(build::package_kind.size()), build::package_kind.data(), pubkey.c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace
}  // namespace ormi

// Looked up by the executable for `--release-info`.
extern "C" __attribute__((visibility("default"))) int ormi_shell_release_info() { return ormi::print_release_info(); }
