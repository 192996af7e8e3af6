/*
 * Looks up embedded assets by path and turns a window's page setting into a URI.
 */
#include "platform/core/assets.hpp"

#include <cctype>

namespace shellkit {

const Asset* AssetStore::find(std::string_view path) const {
  auto it = assets_.find(path);
  return it == assets_.end() ? nullptr : &it->second;
}

// An unknown path gets the index page too; the result is null only when that page is missing as
// well.
const Asset* AssetStore::resolve(std::string_view path) const {
  if (path.empty() || path == "/") return find("/index.html");
  if (const Asset* a = find(path)) return a;
  return find("/index.html");
}

// "about:blank" passes unchanged. "a/b:c" counts as relative, because "/" can't be in a scheme,
// and so does "1a:b", which starts with a digit.
std::string page_uri(std::string_view page) {
  // A scheme is letters, digits, "+", "-", "." before the first ":".
  auto colon = page.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (char c : page.substr(0, colon)) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.')) scheme = false;
    }
    if (scheme && std::isalpha(static_cast<unsigned char>(page[0]))) return std::string(page);
  }
  std::string uri(asset_origin);
  if (page.empty() || page.front() != '/') uri += '/';
  uri += page;
  return uri;
}

}  // namespace shellkit
