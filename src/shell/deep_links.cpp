#include "shell/deep_links.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "desktop/deep_link_plugin.hpp"
#include "ormi/build_settings.hpp"
#include "platform/core/log.hpp"
#include "platform/url/url.hpp"
#include "shell/main_window.hpp"

namespace ormi::shell {

namespace {

void strip_prefix_repeatedly(std::string_view& text, std::string_view prefix) {
  while (text.substr(0, prefix.size()) == prefix) text.remove_prefix(prefix.size());
}

// Road 1: the link the process was started with, read once in the setup step.
void apply_startup_link(shellkit::App& app) {
  auto* plugin = app.plugin_as<desktop::DeepLinkPlugin>("deep-link");
  if (!plugin) return;
  auto links = plugin->current_links();
  if (!links || links->empty()) return;
  const std::string channel = channel_from_link(links->front());
  shellkit::Window* main = app.window(main_label);
  if (!main) return;
  auto url = channel_page_url(build::service_origin, channel);
  if (!url) return;
  main->navigate(*url);
}

// Links on their way into the main page. While the main loop is busy, links
// that arrive meanwhile go into the page together, a bounded number per
// script, in the order they came; each still makes its own "ormi-deeplink"
// event. A link that comes alone goes in at once.
class LinkDelivery : public std::enable_shared_from_this<LinkDelivery> {
 public:
  void deliver(shellkit::App& app, std::string_view link) {
    show_main(app);
    std::lock_guard lk(lock_);
    if (!waiting_.add(link)) {
      // Said once for each run of refused links.
      if (!dropping_) shellkit::log::warning("links are dropped: the page has too many waiting for it");
      dropping_ = true;
      return;
    }
    dropping_ = false;
    if (!scheduled_) schedule(app);
  }

 private:
  static constexpr std::size_t per_script = 256;

  // Called with the lock held, when there is something waiting.
  void schedule(shellkit::App& app) {
    scheduled_ = true;
    app.post([&app, self = shared_from_this()] { self->run(app); });
  }

  void run(shellkit::App& app) {
    std::string script;
    {
      std::lock_guard lk(lock_);
      for (const std::string& link : waiting_.take(per_script)) {
        script += deep_link_script(link);
        script += ";\n";
      }
      scheduled_ = false;
      if (!waiting_.empty()) schedule(app);
    }
    if (shellkit::Window* main = app.window(main_label)) main->evaluate(script);
  }

  std::mutex lock_;
  LinkBacklog waiting_;
  bool scheduled_ = false;
  bool dropping_ = false;
};

}  // namespace

void on_handoff(shellkit::App& app, const std::vector<std::string>&, const std::string&,
                const std::string& activation_token) {
  show_main(app, activation_token);
}

void install_link_intake(shellkit::App& app) {
  // Runs on the emitting thread: the session bus's for a handoff, the main
  // thread for a page's emit.
  auto delivery = std::make_shared<LinkDelivery>();
  app.events().listen(std::string(desktop::link_event), [&app, delivery](const nlohmann::json& payload) {
    auto links = links_from_payload(payload);
    if (!links) return;
    for (const auto& link : *links) delivery->deliver(app, link);
  });
  apply_startup_link(app);
}

void handle_deep_link(shellkit::App& app, std::string_view link) {
  show_main(app);
  app.post([&app, script = deep_link_script(link)] {
    if (shellkit::Window* main = app.window(main_label)) main->evaluate(script);
  });
}

bool LinkBacklog::add(std::string_view link) {
  if (links_.size() >= max_links || link.size() > max_bytes - bytes_) return false;
  links_.emplace_back(link);
  bytes_ += link.size();
  return true;
}

std::vector<std::string> LinkBacklog::take(std::size_t n) {
  std::vector<std::string> out;
  n = std::min(n, links_.size());
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    bytes_ -= links_.front().size();
    out.push_back(std::move(links_.front()));
    links_.pop_front();
  }
  return out;
}

std::optional<std::vector<std::string>> links_from_payload(const nlohmann::json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> links;
  links.reserve(payload.size());
  for (const auto& item : payload) {
    if (!item.is_string()) return std::nullopt;
    auto url = shellkit::url::parse(item.get_ref<const std::string&>());
    if (!url) return std::nullopt;
    links.push_back(url->href());
  }
  return links;
}

std::string deep_link_script(std::string_view link) {
  std::string doubled;
  doubled.reserve(link.size());
  for (char c : link) {
    if (c == '\\') doubled += "\\\\";
    else doubled += c;
  }
  std::string escaped;
  escaped.reserve(doubled.size());
  for (char c : doubled) {
    if (c == '\'') escaped += "\\'";
    else escaped += c;
  }
  return "window.dispatchEvent(new CustomEvent('ormi-deeplink', { detail: '" + escaped + "' }))";
}

std::string channel_from_link(std::string_view link) {
  strip_prefix_repeatedly(link, "ormi://");
  strip_prefix_repeatedly(link, "channel/");
  while (!link.empty() && link.back() == '/') link.remove_suffix(1);
  return std::string(link);
}

std::optional<std::string> channel_page_url(std::string_view origin, std::string_view channel) {
  auto url = shellkit::url::parse(std::string(origin) + "/app?ch=" + std::string(channel));
  if (!url) return std::nullopt;
  return url->href();
}

}  // namespace ormi::shell
