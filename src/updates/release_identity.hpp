// What a release says about itself in its signature's trusted comment.
//
// packaging/release.sh signs every release with the trusted comment
//   "ORMI <version> <target> <time>"     e.g. "ORMI 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z"
// The comment is covered by the signature's global signature, so a genuine release cannot be
// passed off as another version or target: after verification the comment's version and
// target must be the announced ones. A comment of any other form (a release signed without
// the release script) names nothing and is accepted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace ormi::updates {

struct ReleaseIdentity {
  std::string version;
  std::string target;
};

// The version and target of a comment in the release script's form: exactly four fields
// separated by single spaces, "ORMI", a version, a target and an RFC 3339 time. None for any
// other comment.
std::optional<ReleaseIdentity> release_identity(std::string_view trusted_comment);

// Fails with "The release is signed as version V for T, but version V' for T' was announced"
// when the comment is in the release script's form and names another version, or a target
// that is neither the announced one nor one of `also_accepted`: the names this shell looks
// up for itself, so that a release signed for "linux-x86_64-appimage" may stand under the
// feed's plain "linux-x86_64" entry.
shellkit::Status check_release_identity(std::string_view trusted_comment, std::string_view announced_version,
                                        std::string_view announced_target,
                                        const std::vector<std::string>& also_accepted = {});

}  // namespace ormi::updates
