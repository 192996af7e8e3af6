// What a release says about itself in its signature's trusted comment.
//
// packaging/release.sh signs every release with the trusted comment
//   "ORMI <version> <target> <time>"     e.g. "ORMI 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z"
// The comment is covered by the signature's global signature, so a genuine release cannot be
// passed off as another version or target: after verification the comment's version and
// target must be the announced ones. A comment of any other form (a release signed without
// the release script) names nothing and is accepted.
//
// A patch that rebuilds a release from an earlier one is signed with
//   "ORMI patch <from> <to> <target> <time>"  e.g. "ORMI patch 0.2.9 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z"
// so that a genuine patch between two other versions is not taken for this one. (Six fields:
// neither comment form can be read as the other.)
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

struct PatchIdentity {
  std::string from;
  std::string to;
  std::string target;
};

// The versions and target of a comment in the patch form above; none for any other comment.
std::optional<PatchIdentity> patch_identity(std::string_view trusted_comment);

// Fails with "The patch is signed as from version A to B for T, but from version A' to B'
// for T' is needed" when the comment is in the patch form and names other versions, or a
// target that is neither `target` nor one of `also_accepted`.
shellkit::Status check_patch_identity(std::string_view trusted_comment, std::string_view from, std::string_view to,
                                      std::string_view target, const std::vector<std::string>& also_accepted = {});

}  // namespace ormi::updates
