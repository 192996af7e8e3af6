#include "desktop/single_instance.hpp"

#include "desktop/deep_link_plugin.hpp"
#include "platform/app.hpp"
#include "platform/core/log.hpp"
#include "platform/process.hpp"
#include "platform/core/process_info.hpp"

namespace ormi::desktop {

// ---------------------------------------------------------------- plugin

namespace {

class SingleInstancePlugin final : public shellkit::Plugin {
 public:
  SingleInstancePlugin(HandoffCallback callback, std::string identifier)
      : callback_(std::move(callback)), identifier_(std::move(identifier)) {}

  std::string_view name() const override { return "single-instance"; }

  shellkit::Status init(shellkit::App& app) override {
    bus_name_ = bus_name_for(identifier_.empty() ? app.info().identifier : identifier_);
    const std::string path = object_path_for(bus_name_);
    auto address = session_bus_address();
    if (!address) return {};  // unprotected: no bus to claim the name on
    // A restarted process takes the name over from the one it replaces, which
    // owns it still: it waits for it instead of handing its arguments to it.
    const auto claim = shellkit::restarted_from() ? HandoffServer::Claim::after_predecessor : HandoffServer::Claim::now;
    auto started = HandoffServer::start(
        *address, bus_name_, path,
        [this, &app](const std::vector<std::string>& argv, const std::string& cwd, const std::string& token) {
          on_call(app, argv, cwd, token);
        },
        claim);
    switch (started.outcome) {
      case HandoffServer::Outcome::first:
        server_ = std::move(started.server);
        return {};
      case HandoffServer::Outcome::taken:
        hand_over(*address, path);
        return shellkit::handed_over();
      case HandoffServer::Outcome::unavailable:
        return {};
    }
    return {};
  }

  void exit(shellkit::App& app) override {
    if (!server_) return;
    if (auto successor = app.successor()) server_->hand_over(*successor);
    else server_->release_name();
    server_.reset();
  }

 private:
  // The server's thread, one call at a time.
  void on_call(shellkit::App& app, const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& token) {
    if (auto* links = app.plugin_as<DeepLinkPlugin>("deep-link")) links->command_line_rule(app, argv);
    if (callback_) callback_(app, argv, cwd, token);
  }

  // A later launch: give everything to the first instance; the start-up
  // ends when init reports it, before any window exists and before the
  // later plugins start.
  void hand_over(const std::string& address, const std::string& path) {
    if (auto s = call_first_instance(address, bus_name_, path, shellkit::process_args(), handoff_cwd()); !s) {
      shellkit::log::debug("single-instance: " + s.message());
    }
  }

  HandoffCallback callback_;
  std::string identifier_;
  std::string bus_name_;
  std::unique_ptr<HandoffServer> server_;
};

}  // namespace

std::unique_ptr<shellkit::Plugin> make_single_instance_plugin(HandoffCallback on_handoff) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_handoff), std::string());
}

std::unique_ptr<shellkit::Plugin> make_single_instance_plugin(HandoffCallback on_handoff, std::string identifier) {
  return std::make_unique<SingleInstancePlugin>(std::move(on_handoff), std::move(identifier));
}

}  // namespace ormi::desktop
