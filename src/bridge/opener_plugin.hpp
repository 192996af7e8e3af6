// The opener service: open_url hands http(s) URLs to the desktop's default
// handler, within the scope the capability table grants. Its page script also
// takes over clicks on links meant for a new window.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/plugin.hpp"
#include "platform/core/result.hpp"

namespace ormi::bridge {

std::unique_ptr<shellkit::Plugin> make_opener_plugin();

// Whether the scopes of the matching grants allow opening `url`: some allow
// pattern matches and no deny pattern does.
bool url_in_scope(std::string_view url, const shellkit::AccessDecision& access);

// Hands `url` to the desktop's default handler (the first launcher that starts).
shellkit::Status launch_url(const std::string& url);

// What open_url does for a page whose call got `access`: opens `url` when the
// grant's scope allows it.
shellkit::Status open_for_page(std::string_view url, const shellkit::AccessDecision& access);

}  // namespace ormi::bridge
