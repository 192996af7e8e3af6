/*
 * Fills the application's record from constants, build settings and embedded files. The plugins'
 * permissions go into the catalogue, against which the application's capabilities are then
 * resolved, so an inconsistent permission name fails here, at start.
 */
#include "config/record.hpp"


#include "config/embedded.hpp"
#include "ormi/build_settings.hpp"

namespace ormi::config {

// The pointer leads into the map and is valid only as long as the record and that entry exist.
const nlohmann::json* Record::service(std::string_view name) const {
  auto it = service_settings.find(name);
  return it == service_settings.end() ? nullptr : &it->second;
}

shellkit::WindowSpec main_window_spec() {
  shellkit::WindowSpec w;
  w.label = "main";
  w.page = "index.html";
  w.title = "ORMI";
  w.width = 1280;
  w.height = 820;
  w.min_size = {{380, 500}};
  w.resizable = true;
  w.visible = true;
  w.focused = true;
  w.decorations = true;
  w.center = false;
  w.user_agent = std::string(user_agent);
  return w;
}

shellkit::Result<Record> build_record(std::vector<PermissionNamespace> plugin_groups) {
  Record r;
  r.product_name = "ORMI";
  r.version = std::string(build::version);
  r.identifier = std::string(build::identifier);
  r.package = {"ORMI", {}, "SOLVAR", "ORMI \u2014 Fleet Console (desktop)", std::string(build::package_name)};
  // The version setting is a SemVer version.
  auto version = shellkit::parse_version(r.version);
  if (!version) return shellkit::fail("the version `" + r.version + "` is not a semantic version");
  r.package.version = std::move(*version);
  r.dev_url = "http://localhost:5173/";
  r.frontend_dist = "./splash";
  r.windows = {main_window_spec()};
  r.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  r.assets.add("/index.html", {embedded::index_html, "text/html; charset=utf-8"});
  // The size must agree with the embedded pixels: 32 * 32 * 4 = 4096 bytes.
  r.default_icon = {32, 32, embedded::default_icon_rgba};

  const std::string origin(build::service_origin);
  // The deep-link plugin reads this shape: an object under "desktop" whose "schemes" is an array
  // of strings.
  r.service_settings["deep-link"] = {{"desktop", {{"schemes", {"ormi"}}}}};
  // The doubled braces remain in the endpoint as literal placeholders; only the origin is filled
  // in here.
  r.service_settings["updater"] = {
      {"endpoints",
       {origin + "/api/desktop/latest?target={{target}}&arch={{arch}}&current={{current_version}}"}},
      {"pubkey", std::string(build::updater_pubkey)}};

  // The catalogue has to be complete before resolving. The table copies the names it needs, so it
  // keeps no reference into the catalogue when the record is moved.
  r.catalogue = permission_catalogue(std::move(plugin_groups));
  auto table = TRY(CapabilityTable::resolve(r.catalogue, app_capabilities(origin)));
  r.table = std::move(table);
  return r;
}

}  // namespace ormi::config
