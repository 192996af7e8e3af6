// The shell's built-in, read-only description of itself. Built once at start,
// then shared read-only by every thread.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/capabilities.hpp"
#include "platform/core/assets.hpp"
#include "platform/core/context.hpp"
#include "platform/core/semver.hpp"

namespace ormi::config {

struct PackageInfo {
  std::string name;
  shellkit::Version version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct SecuritySettings {
  std::optional<std::string> content_security_policy;  // none
  bool asset_protocol = false;
  std::vector<std::string> asset_protocol_scope;
  std::string bridge_pattern = "direct";
  std::vector<std::string> capabilities;  // empty: every defined capability is in force
};

struct Record {
  // Identity
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  // Build
  std::string dev_url;
  std::string frontend_dist;
  // Application
  std::vector<shellkit::WindowSpec> windows;
  bool global_script_interface = true;
  bool use_identifier_as_app_id = false;
  SecuritySettings security;
  // Bundle
  std::vector<std::string> icons;
  // Assets, icon, services, permissions
  shellkit::AssetStore assets;
  shellkit::Icon default_icon;
  std::map<std::string, nlohmann::json, std::less<>> service_settings;
  std::vector<PermissionNamespace> catalogue;
  CapabilityTable table;  // the application's capabilities resolved against the catalogue

  const nlohmann::json* service(std::string_view name) const;
};

inline constexpr std::string_view user_agent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.4 Safari/605.1.15";

// The main window's settings; auxiliary windows take them under labels of their own.
shellkit::WindowSpec main_window_spec();

// `plugin_groups`: the permissions of the application's plugins (`plugin_permissions`),
// which its capabilities name beside the platform's groups.
shellkit::Result<Record> build_record(std::vector<PermissionNamespace> plugin_groups);

}  // namespace ormi::config
