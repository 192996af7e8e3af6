// Closing the main window only hides it. Where no tray shows ORMI's icon, the
// application would then seem to have quit while it keeps running (and keeps
// the single instance): so the first time in a run that the main window is
// hidden without a tray host to bring it back from, the user is told, with a
// desktop notification, that ORMI keeps running and that opening it again
// brings the window back. Where no notification server answers either, a
// warning goes to the log.
#pragma once

#include <string_view>

namespace shellkit {
class App;
}  // namespace shellkit

namespace ormi::shell {

inline constexpr std::string_view no_tray_summary = "ORMI keeps running";
inline constexpr std::string_view no_tray_body =
    "Its window is closed, not ORMI itself. Open ORMI again to bring the window back.";

// Adds the window-event handler that watches for the hidden main window (setup step).
void install_no_tray_notice(shellkit::App& app);

}  // namespace ormi::shell
