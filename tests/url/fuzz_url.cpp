// libFuzzer target for the URL parser. The first byte picks a base (or none);
// the rest is the input. Besides crashes and sanitizer reports it checks that
// a parsed URL serializes to ASCII and that its serialization parses back to
// the same URL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/url/url.hpp"

namespace {

namespace url = shellkit::url;

constexpr std::string_view kBases[] = {
    "http://example.com/a/b?q#f", "file:///C:/dir/file", "file://host/share/x", "foo://h/a/b",
    "foo:/a/b", "sc:opaque?q#f", "ormi://channel/abc/", "https://u:p@[::1]:8443/x/",
};

void check_url(const url::Url& u) {
  std::string href = u.href();
  for (unsigned char c : href)
    if (c < 0x20 || c >= 0x7F) std::abort();
  auto again = url::parse(href);
  if (!again || again->href() != href) std::abort();
  // The getters must not fail on any record.
  (void)u.origin();
  (void)u.host();
  (void)u.port();
  (void)u.search();
  (void)u.hash();
  (void)u.path_segments();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t choice = data[0] % (std::size(kBases) + 1);
  std::optional<url::Url> parsed;
  if (choice == std::size(kBases)) {
    parsed = url::parse(input);
  } else {
    auto base = url::parse(kBases[choice]);
    if (!base) std::abort();
    parsed = url::parse(input, &*base);
  }
  if (parsed) check_url(*parsed);
  return 0;
}
