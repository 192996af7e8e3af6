// The HTTP module, loaded on the first request from any thread and kept for
// the process's life (http_transport.hpp). It lies beside the code that
// loads it: the shell library's folder, or an executable's that has the
// update client linked in. When it cannot be loaded (libcurl missing, say),
// requests fail with "failed to initialize the HTTP client" and one warning
// names the reason.
#pragma once

#include <filesystem>

#include "platform/core/result.hpp"
#include "updates/http_transport.hpp"

namespace ormi::updates::http_module {

// The process's module, loaded by the first call.
shellkit::Result<const HttpTransport*> transport();

// Whether the first call has happened (the module loaded or failed to load).
bool loaded();

// Where the module is looked for.
std::filesystem::path path();

// Loads the module at `file` on its own (not the process's copy) and checks
// its entry; the error says what is wrong.
shellkit::Status check(const std::filesystem::path& file);

}  // namespace ormi::updates::http_module
