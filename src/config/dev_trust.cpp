/*
 * Decides whether a URL is on the one host that has an extra certificate, and builds the bundle
 * for it. Both public helpers go through dev_trust, so without a setting nothing is covered.
 */
#include "config/dev_trust.hpp"

#include <fstream>
#include <iterator>

#include "ormi/build_settings.hpp"
#include "platform/url/url.hpp"

namespace ormi::config {
namespace {

// Both hosts in a comparison come from this parser, so they are written alike.
std::optional<std::string> https_host(std::string_view url) {
  auto parsed = shellkit::url::parse(url);
  if (!parsed || parsed->scheme() != "https") return std::nullopt;
  return parsed->hostname();
}

// The file's bytes, or empty when it cannot be read or is larger than the limit.
std::string read_bounded(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  char buffer[64 * 1024];
  // The last, short read fails but still delivers bytes; without the gcount test the file's tail
  // would be lost.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    // Checked before appending, so a file of exactly the limit is kept.
    if (data.size() + static_cast<std::size_t>(in.gcount()) > bundle_limit) return {};
    data.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return data;
}

}  // namespace

std::optional<DevTrust> dev_trust() {
  if constexpr (build::release) return std::nullopt;
  if (build::dev_trust_ca_pem.empty()) return std::nullopt;
  auto host = https_host(build::service_origin);
  if (!host || host->empty()) return std::nullopt;
  return DevTrust{build::dev_trust_ca_pem, std::move(*host)};
}

bool dev_trust_covers(std::string_view url) {
  auto trust = dev_trust();
  if (!trust) return false;
  auto host = https_host(url);
  return host && *host == trust->host;
}

std::string dev_trust_bundle(std::string_view url, const std::string& system_bundle) {
  if (!dev_trust_covers(url)) return {};
  std::string bundle = read_bounded(system_bundle);
  // Keeps the last line of the system file from running into the certificate's first.
  if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
  bundle += dev_trust()->pem;
  return bundle;
}

}  // namespace ormi::config
