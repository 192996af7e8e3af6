// The URL serializer and the URL API's getters.

#include "platform/url/url.hpp"

namespace shellkit::url {

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::string Url::serialize(bool exclude_fragment) const {
  std::string out;
  out.reserve(scheme_.size() + username_.size() + password_.size() + path_.size() +
              (host_ ? host_->text.size() : 0) + (query_ ? query_->size() : 0) +
              (fragment_ && !exclude_fragment ? fragment_->size() : 0) + 16);
  out += scheme_;
  out += ':';
  if (host_) {
    out += "//";
    if (includes_credentials()) {
      out += username_;
      if (!password_.empty()) {
        out += ':';
        out += password_;
      }
      out += '@';
    }
    out += host_->text;
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
  }
  // Without a host, a path starting with an empty segment would read as an
  // authority ("web+demo:/.//not-a-host/"); "/." keeps it a path.
  if (!host_ && !opaque_path_ && path_.size() > 1 && path_[0] == '/' && path_[1] == '/') out += "/.";
  out += path_;
  if (query_) {
    out += '?';
    out += *query_;
  }
  if (fragment_ && !exclude_fragment) {
    out += '#';
    out += *fragment_;
  }
  return out;
}

std::string Url::href() const { return serialize(false); }

std::string Url::href_without_fragment() const { return serialize(true); }

std::string Url::origin() const {
  if (scheme_ == "blob") {
    // The origin of the URL the blob URL's path names, if that is an http(s) URL.
    auto path_url = parse(pathname());
    if (path_url && (path_url->scheme_ == "http" || path_url->scheme_ == "https"))
      return path_url->origin();
    return "null";
  }
  if (special() && kind_ != detail::SchemeKind::file) {
    // A tuple origin: scheme, host and port (the default port is never stored).
    std::string out = scheme_ + "://" + (host_ ? host_->text : std::string());
    if (port_) {
      out += ':';
      out += std::to_string(*port_);
    }
    return out;
  }
  // file: URLs and all other schemes have opaque origins.
  return "null";
}

std::string Url::protocol() const { return scheme_ + ":"; }

std::string Url::host() const {
  if (!host_) return {};
  if (!port_) return host_->text;
  return host_->text + ":" + std::to_string(*port_);
}

std::string Url::hostname() const { return host_ ? host_->text : std::string(); }

std::string Url::port() const { return port_ ? std::to_string(*port_) : std::string(); }

std::string Url::pathname() const { return path_; }

std::string Url::search() const {
  if (!query_ || query_->empty()) return {};
  return "?" + *query_;
}

std::string Url::hash() const {
  if (!fragment_ || fragment_->empty()) return {};
  return "#" + *fragment_;
}

std::vector<std::string_view> Url::path_segments() const {
  std::vector<std::string_view> segments;
  if (opaque_path_) return segments;
  std::string_view p = path_;
  while (!p.empty()) {
    p.remove_prefix(1);  // the "/" before each segment
    std::size_t end = p.find('/');
    segments.push_back(p.substr(0, end));
    if (end == std::string_view::npos) break;
    p.remove_prefix(end);
  }
  return segments;
}

}  // namespace shellkit::url
