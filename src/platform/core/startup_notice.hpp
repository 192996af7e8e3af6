// The desktop's startup notification for a launch that ends without a window
// presented with its id, toolkit-free.
//
// A launcher that starts a program with a startup id (X11: DESKTOP_STARTUP_ID)
// shows a busy cursor or a "starting" task until the program says that the
// launch is over. The toolkit says so when it presents a window with the id; a
// process that hands its launch to another one, or ends early, must say it
// itself. On X11 that is the message "remove: ID=<id>", broadcast on the
// display in `_NET_STARTUP_INFO_BEGIN` / `_NET_STARTUP_INFO` client messages
// (the freedesktop startup notification protocol). On Wayland the launcher's
// xdg-activation token needs nothing: one that is never used runs out by
// itself.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shellkit {

// Which display the toolkit would open, by the environment it reads
// (`lookup` returns a variable's value, or nullopt when it is unset):
// GDK_BACKEND when it names one, else Wayland when WAYLAND_DISPLAY is set,
// else X11 when DISPLAY is set.
enum class DisplayKind { none, x11, wayland };
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
DisplayKind toolkit_display(const EnvLookup& lookup);
DisplayKind toolkit_display();  // of this process's environment

// The text of a startup notification message, `kind: KEY="value" ...`, with
// spaces, quotes and backslashes in values escaped by a backslash.
std::string startup_message(std::string_view kind,
                            const std::vector<std::pair<std::string_view, std::string_view>>& fields);
// The message cut into the 20-byte pieces of its client messages, the
// terminating NUL included and the last piece padded with NULs.
inline constexpr std::size_t startup_message_piece_bytes = 20;
std::vector<std::string> startup_message_pieces(std::string_view message);

// A launch's token (X11 startup id or xdg-activation token) as it may be
// passed on: printable ASCII without spaces, at most this long.
inline constexpr std::size_t max_startup_id_bytes = 512;
bool valid_startup_id(std::string_view id);

// How long a completion may take: connecting to the display and sending.
inline constexpr int startup_notice_timeout_ms = 2000;

// Completes the launch `startup_id` on the toolkit's display when that is X11
// (libX11, loaded for it here, on this rare path only). Waits at most
// startup_notice_timeout_ms; a display that does not answer is given up on.
// Returns whether the message went out. Nothing is sent for an empty id,
// one that is not printable ASCII, or on another display.
bool complete_startup(std::string_view startup_id);

// This process's own launch, DESKTOP_STARTUP_ID (which the toolkit takes out
// of the environment once it has started): completed when it is set. For a
// process that ends without presenting a window.
void complete_own_startup();

}  // namespace shellkit
