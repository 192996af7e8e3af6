// libcurl, loaded on first use. The update client calls libcurl's own entry
// points (curl_easy_init, curl_easy_setopt, ...); curl_loader.cpp defines
// them in this program and forwards each call to the system's libcurl, which
// it loads (with its TLS stack) the first time any of them is called instead
// of at program start. When the library cannot be loaded, the calls fail the
// way libcurl's own do when out of resources (curl_easy_init returns null,
// curl_global_init CURLE_FAILED_INIT) and one warning names the reason.
#pragma once

#include "platform/result.hpp"

namespace ormi::updates::curl_loader {

// The library the forwarding entries load: libcurl's soname.
inline constexpr const char* library_name = "libcurl.so.4";

// Loads `name` on its own (not the process's copy the entries use) and finds
// every entry the forwarding needs in it; the error names what is missing.
shellkit::Status check_library(const char* name);

// Whether the process's libcurl has been loaded yet (false until the first curl_* call).
bool loaded();

}  // namespace ormi::updates::curl_loader
