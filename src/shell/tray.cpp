/*
 * Builds the tray and turns menu events and icon clicks into MenuAction values, which perform
 * carries out. The two handlers know separate sets of ids and map the rest to none, so an event
 * that passes through both is acted on at most once.
 */
#include "shell/tray.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "bridge/aux_windows.hpp"
#include "bridge/open_external.hpp"
#include "platform/app.hpp"
#include "platform/tray.hpp"
#include "shell/main_window.hpp"

namespace ormi::shell {

// Only show_main uses the token; the other actions drop it.
void perform(shellkit::App& app, MenuAction action, std::string activation_token) {
  switch (action) {
    case MenuAction::none:
      return;
    case MenuAction::show_main:
      show_main(app, std::move(activation_token));
      return;
    case MenuAction::quit:
      app.exit(0);
      return;
    case MenuAction::new_window:
      bridge::create_aux_window(app);
      return;
    case MenuAction::open_guide:
      bridge::open_external(guide_url());
      return;
    case MenuAction::contact_support:
      bridge::open_external(contact_url());
      return;
  }
}

void tray_menu_handler(shellkit::App& app, const shellkit::MenuEvent& event) {
  perform(app, tray_action(event.id), event.activation_token);
}

void app_menu_handler(shellkit::App& app, const shellkit::MenuEvent& event) {
  // No token is passed on, as none of the actions this handler can choose raises the main window.
  perform(app, app_menu_action(event.id));
}

shellkit::Status build_tray(shellkit::App& app) {
  auto open = TRY(shellkit::make_menu_item(std::string(open_item), "Open ORMI"));
  auto quit = TRY(shellkit::make_menu_item(std::string(quit_item), "Quit ORMI"));
  auto menu = TRY(shellkit::make_menu({std::move(open), std::move(quit)}));

  shellkit::TraySpec spec;
  spec.id = tray_id;
  spec.icon = app.context().default_icon;
  spec.tooltip = tray_tooltip;
  spec.menu = std::move(menu);
  // A click on the icon itself (left or middle) brings the main window back, as "Open ORMI" does.
  spec.on_activate = [&app](const shellkit::TrayActivation& click) {
    // Goes through the menu entry's own id, so a click and "Open ORMI" cannot drift apart.
    perform(app, tray_action(open_item), click.activation_token);
  };
  auto tray = TRY(shellkit::Tray::create(app, spec));
  // Added only once the tray exists, so a failed build leaves no handler behind.
  app.add_menu_handler(tray_menu_handler);
  app.set_tray(std::move(tray));
  return {};
}

}  // namespace ormi::shell
