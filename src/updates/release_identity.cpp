/*
 * Splits a trusted comment into space-separated fields and compares them with the version and
 * target a caller expects. comment_fields does the strict parsing for both comment forms;
 * release_identity and patch_identity copy what they need out of its views, and the two check
 * functions compare those copies and word the failure. A malformed comment and a well-formed one
 * for something else therefore fail with different messages. Versions are compared as text, so
 * "0.3" does not match "0.3.0".
 */
#include "updates/release_identity.hpp"

#include <algorithm>
#include <array>

#include "updates/rfc3339.hpp"

namespace ormi::updates {
namespace {

// Exactly N non-empty fields separated by single spaces, the first `tag` and the last an
// RFC 3339 time; none otherwise.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> comment_fields(std::string_view comment, std::string_view tag) {
  // These are views into the caller's text, so the result must not outlive the buffer behind
  // `comment`.
  std::array<std::string_view, N> fields;
  std::size_t count = 0;
  while (true) {
    std::size_t space = comment.find(' ');
    std::string_view field = comment.substr(0, space);
    // A leading, trailing or doubled space yields an empty field and is refused. The count is
    // tested before the store, so a surplus field cannot write past the array.
    if (field.empty() || count == fields.size()) return std::nullopt;
    fields[count++] = field;
    // Must come before remove_prefix: npos + 1 wraps to 0, which would read the same last field
    // again.
    if (space == std::string_view::npos) break;
    comment.remove_prefix(space + 1);
  }
  if (count != fields.size() || fields[0] != "ORMI" || !parse_rfc3339(fields[N - 1])) return std::nullopt;
  // The release form passes no tag, because its second field is the version and may be any text.
  if (!tag.empty() && fields[1] != tag) return std::nullopt;
  return fields;
}

// The comment as a failure shows it: at most 120 bytes, cut at a character boundary.
std::string shown(std::string_view comment) {
  constexpr std::size_t limit = 120;
  if (comment.size() <= limit) return std::string(comment);
  // comment[cut] is the first byte left out. If it is a UTF-8 continuation byte, the cut moves
  // back to the character's lead byte: a two-byte character at 119 and 120 gives a cut of 119.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(comment[cut]) & 0xC0) == 0x80) --cut;
  return std::string(comment.substr(0, cut)) + "...";
}

bool target_fits(std::string_view signed_target, std::string_view target, const std::vector<std::string>& also) {
  return signed_target == target || std::find(also.begin(), also.end(), signed_target) != also.end();
}

}  // namespace

std::optional<ReleaseIdentity> release_identity(std::string_view comment) {
  auto fields = comment_fields<4>(comment, {});
  if (!fields) return std::nullopt;
  return ReleaseIdentity{std::string((*fields)[1]), std::string((*fields)[2])};
}

shellkit::Status check_release_identity(std::string_view trusted_comment, std::string_view announced_version,
                                        std::string_view announced_target,
                                        const std::vector<std::string>& also_accepted) {
  auto identity = release_identity(trusted_comment);
  if (!identity) {
    return shellkit::fail("The release's signature does not name a release: its trusted comment is \"" +
                          shown(trusted_comment) + "\", where \"ORMI " + std::string(announced_version) + " " +
                          std::string(announced_target) + " <time>\" was expected");
  }
  // Only the target has accepted alternatives; the version must match exactly.
  if (identity->version == announced_version && target_fits(identity->target, announced_target, also_accepted)) {
    return {};
  }
  return shellkit::fail("The release is signed as version " + identity->version + " for " + identity->target +
                        ", but version " + std::string(announced_version) + " for " +
                        std::string(announced_target) + " was announced");
}

std::optional<PatchIdentity> patch_identity(std::string_view comment) {
  auto fields = comment_fields<6>(comment, "patch");
  if (!fields) return std::nullopt;
  // Fields 0 and 1 are "ORMI" and "patch", so the versions start at index 2; the time at index 5
  // is checked but not kept.
  return PatchIdentity{std::string((*fields)[2]), std::string((*fields)[3]), std::string((*fields)[4])};
}

shellkit::Status check_patch_identity(std::string_view trusted_comment, std::string_view from, std::string_view to,
                                      std::string_view target, const std::vector<std::string>& also_accepted) {
  auto identity = patch_identity(trusted_comment);
  if (!identity) {
    return shellkit::fail("The patch's signature does not name a patch: its trusted comment is \"" +
                          shown(trusted_comment) + "\", where \"ORMI patch " + std::string(from) + " " +
                          std::string(to) + " " + std::string(target) + " <time>\" was expected");
  }
  if (identity->from == from && identity->to == to && target_fits(identity->target, target, also_accepted)) return {};
  return shellkit::fail("The patch is signed as from version " + identity->from + " to " + identity->to + " for " +
                        identity->target + ", but from version " + std::string(from) + " to " + std::string(to) +
                        " for " + std::string(target) + " is needed");
}

}  // namespace ormi::updates
