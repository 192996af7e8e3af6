// Which window and page may call which command: the permission catalogue, the
// application's capabilities, and the table resolved from them.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/core/invocation.hpp"
#include "platform/core/result.hpp"

namespace ormi::config {

struct Permission {
  std::string id;                 // "allow-notify"
  std::vector<std::string> allow; // command names
};

struct PermissionNamespace {
  std::string name;               // "ormi-notify", "core:window"
  std::vector<Permission> permissions;
  std::map<std::string, std::vector<std::string>> sets;  // "default" -> ["allow-notify"]
};

struct PermissionRef {
  std::string id;                 // "ormi-notify:default", "core:window:allow-close"
  std::optional<nlohmann::json> scope;  // {"allow": [...], "deny": [...]}
};

struct Capability {
  std::string id;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  bool local = false;
  std::vector<std::string> remote_urls;
  std::vector<PermissionRef> permissions;
};

struct Grant {
  bool local = false;             // otherwise remote, matched by `remote_origin`
  std::string remote_origin;      // ASCII serialization of the pattern's origin
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::size_t> scope;  // index into CapabilityTable::scopes
};

class CapabilityTable {
 public:
  // Expands the capabilities against the catalogue. Fails on a reference to a
  // permission or set that does not exist.
  static shellkit::Result<CapabilityTable> resolve(const std::vector<PermissionNamespace>& catalogue,
                                                   const std::vector<Capability>& capabilities);

  // The decision for one call.
  shellkit::AccessDecision decide(std::string_view identifier, const shellkit::Caller& caller) const;

  const std::map<std::string, std::vector<Grant>, std::less<>>& entries() const { return entries_; }
  const std::vector<nlohmann::json>& scopes() const { return scopes_; }

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> entries_;
  std::vector<nlohmann::json> scopes_;
};

// "*" stands for any run of characters (possibly empty); everything else for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The permissions of a plugin's commands, as its command table declares them:
// "allow-<command>" ("_" written "-") for each command, and the "default" set
// of the commands the table puts there.
PermissionNamespace plugin_permissions(std::string_view plugin, const shellkit::CommandTable& commands);

// The catalogue of every command group: the platform's, and the plugins' as
// `plugin_permissions` gives them.
std::vector<PermissionNamespace> permission_catalogue(std::vector<PermissionNamespace> plugin_groups);
// The application's two capabilities.
std::vector<Capability> app_capabilities(std::string_view service_origin);

// The identifier a page uses for a command of a namespace ("core:window", "close")
// -> "plugin:window|close".
std::string command_identifier(std::string_view ns, std::string_view command);

}  // namespace ormi::config
