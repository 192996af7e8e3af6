// Auxiliary windows: further windows on the web application, labelled "aux-"
// and a process-wide counter, opened by pages and by the menu.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/app.hpp"

namespace ormi::bridge {

// The one shared variable of the shell: the next auxiliary window number.
// Starts at 1; every attempt takes a number, whether the window opens or not.
extern std::atomic<std::uint64_t> AUX_WINDOW_SEQ;

// The window an auxiliary window is created from, for `label`.
shellkit::WindowSpec aux_window_spec(std::string label);

// Takes the next number, describes the window and hands it to `create`; a
// failure is logged and otherwise dropped. Returns the label it used.
std::string open_aux_window(const std::function<shellkit::Status(const shellkit::WindowSpec&)>& create);

// Opens an auxiliary window. Any thread: a worker waits until the main thread
// has created the window (or failed to).
void create_aux_window(shellkit::App& app);

// The "ormi-window" plugin with its `new_window` command.
std::unique_ptr<shellkit::Plugin> make_ormi_window_plugin();

}  // namespace ormi::bridge
