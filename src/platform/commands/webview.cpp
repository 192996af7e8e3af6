/*
 * Lists the application's web views, reports their place and size in physical pixels and, where
 * compiled in, toggles the web inspector.
 */
#include "platform/commands/webview.hpp"

#include "platform/app.hpp"
#include "platform/commands/group.hpp"

namespace shellkit::commands {
namespace {

// One web view per window, labelled as its window.
Result<Window*> webview_arg(Invocation& inv) { return window_arg(inv, "label", "webview not found"); }

}  // namespace

CommandTable webview_commands() {
  CommandTable t;
  t["get_all_webviews"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    nlohmann::json all = nlohmann::json::array();
    for (Window* w : inv.app.windows()) all.push_back({{"label", w->label()}, {"windowLabel", w->label()}});
    return all;
  });
  // Physical pixels, relative to the window's top-left corner.
  t["webview_position"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto w = TRY(webview_arg(inv));
    // The zeros matter: GTK stores nothing here when a widget isn't realized.
    int x = 0, y = 0;
    gtk_widget_translate_coordinates(GTK_WIDGET(w->webview()), GTK_WIDGET(w->gtk()), 0, 0, &x, &y);
    // GTK measures from the whole toplevel widget, so the content's origin is taken off before
    // scaling. A translated y of 60 with a top of 37 leaves 23, which is 46 at scale 2.
    auto [left, top] = w->content_origin();
    x -= left;
    y -= top;
    const double s = w->scale_factor();
    return nlohmann::json{{"x", static_cast<int>(x * s)}, {"y", static_cast<int>(y * s)}};
  });
  t["webview_size"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto w = TRY(webview_arg(inv));
    // The window's inner size stands for the view's: 800 by 600 at scale 2 gives 1600 by 1200.
    // Fractions are cut off, not rounded.
    auto [width, height] = w->inner_size();
    const double s = w->scale_factor();
    return nlohmann::json{{"width", static_cast<int>(width * s)}, {"height", static_cast<int>(height * s)}};
  });
#ifdef SHELLKIT_DEVELOPER_EXTRAS
  t["internal_toggle_devtools"] = answering([](Invocation& inv) -> Result<nlohmann::json> {
    auto w = TRY(webview_arg(inv));
    WebKitWebView* view = w->webview();
    // The inspector is available only with this setting on, so it comes before the toggle.
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), TRUE);
    WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
    // WebKit gives no view for an inspector that hasn't been loaded or was closed, which tells
    // open from shut.
    if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
    else webkit_web_inspector_show(inspector);
    return nlohmann::json(nullptr);
  });
#endif
  return t;
}

}  // namespace shellkit::commands
