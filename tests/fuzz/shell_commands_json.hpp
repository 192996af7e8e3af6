// The shell's commands as JSON, for fuzz targets built without the toolkit:
// the permissions of its plugins (as their command tables declare them) and
// its bare command names. Written at build time by ormi_fuzz_shell_commands
// from the real tables, read by the harness.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "config/capabilities.hpp"

namespace ormi::fuzz {

struct ShellCommands {
  std::vector<config::PermissionNamespace> plugin_groups;
  std::vector<std::string> bare;
};

inline nlohmann::json to_json(const ShellCommands& c) {
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& ns : c.plugin_groups) {
    nlohmann::json permissions = nlohmann::json::array();
    for (const auto& p : ns.permissions) permissions.push_back({{"id", p.id}, {"allow", p.allow}});
    groups.push_back({{"name", ns.name}, {"permissions", permissions}, {"sets", ns.sets}});
  }
  return {{"plugin_groups", groups}, {"bare", c.bare}};
}

inline ShellCommands from_json(const nlohmann::json& j) {
  ShellCommands c;
  for (const auto& g : j.at("plugin_groups")) {
    config::PermissionNamespace ns{g.at("name").get<std::string>(), {}, {}};
    for (const auto& p : g.at("permissions")) {
      ns.permissions.push_back({p.at("id").get<std::string>(), p.at("allow").get<std::vector<std::string>>()});
    }
    ns.sets = g.at("sets").get<std::map<std::string, std::vector<std::string>>>();
    c.plugin_groups.push_back(std::move(ns));
  }
  c.bare = j.at("bare").get<std::vector<std::string>>();
  return c;
}

}  // namespace ormi::fuzz
