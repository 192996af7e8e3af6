/*
 * Tells the user that the application goes on running when its main window is hidden and no tray
 * host shows the icon. A window-event handler asks the tray, and the answer either resets the
 * state or leads to give_notice, which tries a notification and falls back to the log. The handler
 * acts only on a close request whose prevent_close is already set, so it has to run after
 * on_window_event.
 */
#include "shell/no_tray_notice.hpp"

#include <memory>
#include <string>

#include "bridge/notification_service.hpp"
#include "platform/app.hpp"
#include "platform/core/log.hpp"
#include "platform/tray.hpp"
#include "shell/main_window.hpp"

namespace ormi::shell {

namespace {

// Where a run stands with the notice: it is given at most once, and one
// question to the tray's watcher at a time decides it.
enum class Notice { not_given, asking, given };

void give_notice(shellkit::App& app) {
  const std::string text = std::string(no_tray_summary) + ": " + std::string(no_tray_body);
  auto* service = app.plugin_as<bridge::NotificationService>(bridge::NotificationService::plugin_name);
  if (!service) {
    shellkit::log::warning(text);
    return;
  }
  bridge::DesktopNotification n;
  n.summary = no_tray_summary;
  n.body = no_tray_body;
  service->show(app, std::move(n), [&app, text](const shellkit::Result<std::uint32_t>& sent) {
    if (sent) return;
    app.post([text, why = sent.message()] { shellkit::log::warning(text + " (no notification: " + why + ")"); });
  });
}

}  // namespace

void install_no_tray_notice(shellkit::App& app) {
  // Owned jointly by the handler and the pending answer, since both outlive this function.
  auto state = std::make_shared<Notice>(Notice::not_given);
  app.add_window_event_handler([&app, state](shellkit::Window& window, shellkit::WindowEvent& event) {
    // The main window's close request that on_window_event turned into a hide.
    if (event.kind != shellkit::WindowEvent::Kind::close_requested || !event.prevent_close ||
        window.label() != main_label)
      return;
    if (*state == Notice::given) {
      shellkit::log::debug("main window hidden: the user has been told that ORMI keeps running");
      return;
    }
    // A second close while the answer is pending starts no second query, so one run cannot give
    // the notice twice.
    if (*state == Notice::asking) return;
    const auto decide = [&app, state](bool shown) {
      *state = shown ? Notice::not_given : Notice::given;
      // The state is back at not_given here, so the next hide asks again, in case the tray host
      // has gone by then.
      if (shown) {
        shellkit::log::debug("main window hidden: a tray host shows the icon");
        return;
      }
      shellkit::log::debug("main window hidden: no tray host shows the icon; telling the user");
      give_notice(app);
    };
    *state = Notice::asking;
    // The state must be asking before this point: decide may run at once, as it does without a
    // tray, and setting asking afterwards would overwrite its answer and silence later closes.
    if (shellkit::Tray* tray = app.tray()) tray->query_shown(decide);
    else decide(false);
  });
}

}  // namespace ormi::shell
