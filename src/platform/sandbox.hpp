// The engine's web-process sandbox (bubblewrap with a D-Bus proxy): whether
// this host can run it, and switching it on for a web context.
#pragma once

#include <webkit2/webkit2.h>

#include <filesystem>
#include <vector>

#include "platform/result.hpp"

namespace shellkit {

// Whether the host can run the sandbox: the engine's bubblewrap and D-Bus
// proxy programs are there and a trivial bubblewrap run with the namespaces
// the engine asks for succeeds (one short child process). The error says why not.
Status probe_web_sandbox();

// Turns the sandbox on for `context` (before any web process starts), with
// each of `read_only_paths` visible inside it. Returns why it stayed off.
Status enable_web_sandbox(WebKitWebContext* context, const std::vector<std::filesystem::path>& read_only_paths);

}  // namespace shellkit
