// The update endpoint template and the values this build fills into it:
// operating system, architecture, package kind and the target names that a
// manifest's `platforms` object is searched for.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ormi::updates {

// The build's fixed values.
std::string_view os_name();       // "linux"
std::string_view arch_name();     // from the compiler's target, e.g. "x86_64", "aarch64"
std::string_view package_kind();  // "appimage", "deb", "rpm" or "unknown" (compiled-in mark)

// The installer name of a package kind: "appimage", "deb", "rpm"; none for
// "unknown" (or anything else).
std::optional<std::string_view> installer_name(std::string_view package_kind);

// Target names to look up in `platforms`, in order. With an explicit target:
// that name alone. Otherwise os-arch-installer (when the kind has an
// installer), then os-arch.
std::vector<std::string> target_names(const std::optional<std::string>& target, std::string_view os,
                                      std::string_view arch, std::string_view package_kind);
// The same for this build.
std::vector<std::string> target_names(const std::optional<std::string>& target);

// Percent-encodes control bytes (0x00-0x1F, 0x7F), "+" and every non-ASCII
// byte as %XX (upper-case hex); everything else stays.
std::string encode_version_for_url(std::string_view version);

struct EndpointValues {
  std::string current_version;  // plain; encoded on substitution
  std::string target;           // the check's target option, else the OS name
  std::string arch;
  std::string bundle_type;      // the package kind
};

// Replaces every occurrence of the eight variable forms, in this order:
// %7B%7Bcurrent_version%7D%7D, %7B%7Btarget%7D%7D, %7B%7Barch%7D%7D,
// %7B%7Bbundle_type%7D%7D, {{current_version}}, {{target}}, {{arch}},
// {{bundle_type}}. The percent-encoded forms match as written (upper-case
// hex), which is how a URL serializer writes braces in a path.
std::string substitute_endpoint(std::string_view endpoint, const EndpointValues& values);

// A URL read by the WHATWG URL parser: its serialization and its scheme
// (lower case, without ":").
struct ParsedUrl {
  std::string href;
  std::string scheme;
};

// Parses an absolute URL with the WHATWG URL parser. Failures: "relative URL
// without a base" for a text without a scheme, else "invalid URL".
shellkit::Result<ParsedUrl> parse_url(std::string_view text);

}  // namespace ormi::updates
