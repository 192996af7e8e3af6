// Deep-link intake: the handoff callback, the link listener, `handle_deep_link`
// and the start-up link step.
//
// A link given to the first instance at start-up sends the main window
// straight to the service's page for the link's channel. A link that arrives
// while the shell runs (a later launch's handoff, or any emitter of the link
// event) raises the main window and reaches its page as the DOM event
// "ormi-deeplink" whose `detail` is the link's text.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/app.hpp"

namespace ormi::shell {

// Called for every handoff from a later launch (on the session bus's thread):
// raises the main window, with the launch's activation token when it had one.
// The deep-link plugin has seen `argv` already.
void on_handoff(shellkit::App& app, const std::vector<std::string>& argv, const std::string& cwd,
                const std::string& activation_token);

// Setup step: installs the link listener, then applies a start-up link.
void install_link_intake(shellkit::App& app);

// Raises the main window and dispatches "ormi-deeplink" with `link` into its
// page. Any thread; the window work is posted to the main loop. `link` is a
// serialized URL: printable ASCII, so the quoting below is all it needs. The
// link listener does the same for every link, with the scripts of links that
// arrive while the main loop is busy put together.
void handle_deep_link(shellkit::App& app, std::string_view link);

// --- the pieces, for tests ---

// Links waiting for the main loop, oldest first, bounded in count and bytes:
// later launches (any program of the session) can hand links over faster than
// a busy main loop takes them. A link past either bound is refused (`add`
// answers false) and the ones waiting keep their order.
class LinkBacklog {
 public:
  static constexpr std::size_t max_links = 4096;
  static constexpr std::size_t max_bytes = std::size_t(16) << 20;

  bool add(std::string_view link);
  // Up to `n` of the oldest links, taken out.
  std::vector<std::string> take(std::size_t n);
  bool empty() const { return links_.empty(); }

 private:
  std::deque<std::string> links_;
  std::size_t bytes_ = 0;
};

// The link listener's reading of an event payload: the serialized texts of a
// JSON array of URL strings, or nullopt when the payload is not one (then the
// whole event is ignored).
std::optional<std::vector<std::string>> links_from_payload(const nlohmann::json& payload);

// The page script for one link: backslashes doubled, then single quotes
// escaped, inside
// "window.dispatchEvent(new CustomEvent('ormi-deeplink', { detail: '…' }))".
std::string deep_link_script(std::string_view link);

// The channel a start-up link names: "ormi://" stripped from the front as long
// as it is there, then "channel/" the same way, then every "/" at the end.
std::string channel_from_link(std::string_view link);

// origin + "/app?ch=" + channel, parsed as a URL and serialized; nullopt when
// it does not parse.
std::optional<std::string> channel_page_url(std::string_view origin, std::string_view channel);

}  // namespace ormi::shell
