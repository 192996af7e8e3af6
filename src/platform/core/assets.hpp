// Embedded assets: a read-only map from a path ("/index.html") to bytes and a
// media type, served to web views over the platform's own URI scheme.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace shellkit {

// URI scheme and host under which embedded assets are served. Pages loaded
// from here are the application's local content.
inline constexpr std::string_view asset_scheme = "appshell";
inline constexpr std::string_view asset_origin = "appshell://local";

struct Asset {
  std::string_view bytes;
  std::string_view media_type;
};

class AssetStore {
 public:
  void add(std::string path, Asset asset) { assets_[std::move(path)] = asset; }
  // Exact lookup by path, "/index.html" style.
  const Asset* find(std::string_view path) const;
  // What the scheme serves for a request path: the asset, else the index page.
  const Asset* resolve(std::string_view path) const;
  bool empty() const { return assets_.empty(); }

 private:
  std::map<std::string, Asset, std::less<>> assets_;
};

// Maps a window's page setting to a loadable URI: absolute URLs pass through,
// relative paths ("index.html") become asset URIs.
std::string page_uri(std::string_view page);

}  // namespace shellkit
