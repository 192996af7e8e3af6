/*
 * Signs files for tests by running the minisign program, and builds the comments and the update
 * record that go with them. The constructor leaves the key files in dir_, and sign and public_key
 * pick one by its base name, so that directory has to outlive the signer's use. A failed run of
 * the tool throws.
 */
#include "release_signer.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "run_program.hpp"
#include "updates/base64.hpp"

namespace ormi::updates::testing {
namespace {

// Binary mode keeps the bytes as they are on disk, since they are encoded and later verified.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::string release_comment(std::string_view version, std::string_view target) {
  return "ORMI " + std::string(version) + " " + std::string(target) + " " + std::string(signing_time);
}

std::string patch_comment(std::string_view from, std::string_view to, std::string_view target) {
  return "ORMI patch " + std::string(from) + " " + std::string(to) + " " + std::string(target) + " " +
         std::string(signing_time);
}

UpdateRecord release_record(std::string url, std::string signature, std::filesystem::path install_path,
                            std::string pubkey) {
  UpdateRecord r;
  r.current_version = "0.2.9";
  r.version = "0.3.0";
  r.target = "linux-x86_64-appimage";
  r.looked_up_targets = {"linux-x86_64-appimage", "linux-x86_64"};
  r.download_url = std::move(url);
  r.signature = std::move(signature);
  r.install_path = std::move(install_path);
  r.pubkey = std::move(pubkey);
  return r;
}

ReleaseSigner::ReleaseSigner(std::filesystem::path dir) : dir_(std::move(dir)) {
  for (const char* name : {"key", "other"}) {
    const std::string base = (dir_ / name).string();
    // -W makes a key without a password, so neither this run nor a later signing stops to ask for
    // one.
    if (ormi::testing::run_program({"minisign", "-G", "-W", "-p", base + ".pub", "-s", base + ".sec"}) != 0) {
      throw std::runtime_error("minisign -G failed");
    }
  }
}

std::string ReleaseSigner::sign(const std::filesystem::path& file, const std::string& comment, std::string_view key,
                                bool legacy) const {
  // The signature lands beside the signed file, so "a.bin" gives "a.bin.minisig". Signing the same
  // file again uses the same path.
  const std::string sig = file.string() + ".minisig";
  std::vector<std::string> argv = {"minisign", "-S", "-s", (dir_ / (std::string(key) + ".sec")).string(), "-m",
                                   file.string(), "-x", sig, "-t", comment};
  if (legacy) argv.push_back("-l");
  if (ormi::testing::run_program(argv) != 0) throw std::runtime_error("minisign -S failed");
  // The whole signature file is encoded, trusted comment included, not just the signature's bytes.
  return base64_encode(read_all(sig));
}

std::string ReleaseSigner::public_key(std::string_view key) const {
  return base64_encode(read_all(dir_ / (std::string(key) + ".pub")));
}

}  // namespace ormi::updates::testing
