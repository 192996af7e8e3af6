// What a release says about itself in its signature's trusted comment.
//
// packaging/release.sh signs every release with the trusted comment
//   "ORMI <version> <target> <time>"     e.g. "ORMI 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z"
// The comment is covered by the signature's global signature, so a genuine release cannot be
// passed off as another version or target: after verification the comment must be in exactly
// this form and name the announced version and target. A comment of any other form is refused:
// a file signed some other way (minisign's default comment, a patch's comment) says nothing
// about what it is, and the anti-rollback rule would be one comment format away from nothing.
//
// A patch that rebuilds a release from an earlier one is signed with
//   "ORMI patch <from> <to> <target> <time>"  e.g. "ORMI patch 0.2.9 0.3.0 linux-x86_64-appimage 2026-12-01T10:00:00Z"
// so that a genuine patch between two other versions is not taken for this one, and is refused
// in any other form. (Six fields: neither comment form can be read as the other.)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace ormi::updates {

struct ReleaseIdentity {
  std::string version;
  std::string target;
};

// The version and target of a comment in the release script's form: exactly four fields
// separated by single spaces, "ORMI", a version, a target and an RFC 3339 time. None for any
// other comment.
std::optional<ReleaseIdentity> release_identity(std::string_view trusted_comment);

// Succeeds only for a comment in the release script's form that names `announced_version` and
// either `announced_target` or one of `also_accepted` (the names this shell looks up for
// itself, so that a release signed for "linux-x86_64-appimage" may stand under the feed's
// plain "linux-x86_64" entry). Fails with
//   "The release's signature does not name a release: its trusted comment is "C", where
//    "ORMI V T <time>" was expected"                                   for any other form;
//   "The release is signed as version V for T, but version V' for T' was announced"
//                                                                      for another version or target.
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

// Succeeds only for a comment in the patch form that names `from`, `to` and `target` (or one of
// `also_accepted`). Fails with
//   "The patch's signature does not name a patch: its trusted comment is "C", where
//    "ORMI patch A B T <time>" was expected"                           for any other form;
//   "The patch is signed as from version A to B for T, but from version A' to B' for T' is
//    needed"                                                           for other versions or target.
shellkit::Status check_patch_identity(std::string_view trusted_comment, std::string_view from, std::string_view to,
                                      std::string_view target, const std::vector<std::string>& also_accepted = {});

}  // namespace ormi::updates
