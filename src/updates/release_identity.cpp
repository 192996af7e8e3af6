#include "updates/release_identity.hpp"

#include <algorithm>
#include <array>

#include "updates/rfc3339.hpp"

namespace ormi::updates {

std::optional<ReleaseIdentity> release_identity(std::string_view comment) {
  std::array<std::string_view, 4> fields;
  std::size_t count = 0;
  while (true) {
    std::size_t space = comment.find(' ');
    std::string_view field = comment.substr(0, space);
    if (field.empty() || count == fields.size()) return std::nullopt;
    fields[count++] = field;
    if (space == std::string_view::npos) break;
    comment.remove_prefix(space + 1);
  }
  if (count != fields.size() || fields[0] != "ORMI" || !parse_rfc3339(fields[3])) return std::nullopt;
  return ReleaseIdentity{std::string(fields[1]), std::string(fields[2])};
}

shellkit::Status check_release_identity(std::string_view trusted_comment, std::string_view announced_version,
                                        std::string_view announced_target,
                                        const std::vector<std::string>& also_accepted) {
  auto identity = release_identity(trusted_comment);
  if (!identity) return {};
  bool target_ok = identity->target == announced_target ||
                   std::find(also_accepted.begin(), also_accepted.end(), identity->target) != also_accepted.end();
  if (identity->version == announced_version && target_ok) return {};
  return shellkit::fail("The release is signed as version " + identity->version + " for " + identity->target +
                        ", but version " + std::string(announced_version) + " for " +
                        std::string(announced_target) + " was announced");
}

}  // namespace ormi::updates
