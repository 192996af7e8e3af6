// The web context every window's pages share: private website data, the
// web-process extension and its sandbox, the application's asset scheme and
// trusted certificates; and the script placed into every page.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/context.hpp"
#include "platform/gobject.hpp"
#include "platform/plugin.hpp"
#include "platform/sandbox.hpp"

namespace shellkit {

using UserScriptPtr = UniqueHandle<WebKitUserScript, webkit_user_script_unref>;

// A web context whose cookies and web storage live in the user's private data
// and cache directories of the application, with the application's web-process
// extension loaded and the web processes sandboxed when `sandbox_probe` finds
// that the sandbox works here.
GObjectPtr<WebKitWebContext> open_web_context(const Context& context, SandboxProbe& sandbox_probe);
// Serves `assets` under the asset scheme, a secure and local scheme. The
// store outlives the web context.
void serve_assets(WebKitWebContext* web_context, const AssetStore& assets);
// Accepts each certificate for its host (development only).
void trust_certificates(WebKitWebContext* web_context, const std::vector<TrustedCertificate>& certificates);
// The platform's scripts, then each plugin's, then the application's extra
// script, injected into every frame at document start.
UserScriptPtr make_page_script(const std::vector<std::unique_ptr<Plugin>>& plugins, const std::string& extra_script);

}  // namespace shellkit
