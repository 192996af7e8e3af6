#include "platform/web_context.hpp"

#include <sys/stat.h>

#include <filesystem>

#include "platform/load_trace.hpp"
#include "platform/core/log.hpp"
#include "platform/page_scripts.hpp"
#include "platform/sandbox.hpp"
#include "platform/web_data.hpp"

namespace shellkit {

namespace {

GObjectPtr<WebKitWebContext> private_web_context(const DataDirectories& dirs) {
  // Cookies and web storage are the user's alone: private directories, and
  // what earlier runs wrote in them tightened (the engine's network process
  // creates files with the usual mask; the directories keep them private).
  make_private_tree(dirs.data);
  make_private_tree(dirs.cache);
  // The engine's network process, which writes cookies and web storage,
  // starts while the data manager and the cookie store are set up, and keeps
  // the file mode mask it started with: a private one, put back at once (the
  // mask is the process's; nothing else runs on the main thread meanwhile).
  mode_t previous_mask = umask(077);
  auto manager = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", dirs.data.c_str(), "base-cache-directory", dirs.cache.c_str(), nullptr));
  auto web_context =
      GObjectPtr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(manager.get());
  std::string cookie_file = dirs.data + "/cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  umask(previous_mask);
  return web_context;
}

// The application's web-process extension, and the folders its web processes
// may read inside the sandbox: the extension's, then the application's own.
void load_web_extension(WebKitWebContext* web_context, const Context& context, SandboxProbe& sandbox_probe) {
  std::vector<std::filesystem::path> sandbox_paths;
  if (!context.web_extensions_dir.empty()) {
    webkit_web_context_set_web_extensions_directory(web_context, context.web_extensions_dir.c_str());
    sandbox_paths.push_back(context.web_extensions_dir);
  }
  sandbox_paths.insert(sandbox_paths.end(), context.sandbox_read_paths.begin(), context.sandbox_read_paths.end());
  if (auto sandbox = enable_web_sandbox(web_context, sandbox_paths, sandbox_probe); !sandbox) {
    log::warning("web processes run without the sandbox: " + sandbox.message());
  }
}

void finish_asset_request(WebKitURISchemeRequest* request, gpointer store) {
  trace_asset_request(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  const Asset* asset = static_cast<const AssetStore*>(store)->resolve(path ? path : "/");
  if (!asset) {
    GErrorSlot e(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found"));
    webkit_uri_scheme_request_finish_error(request, e.get());
    return;
  }
  auto stream = GObjectPtr<GInputStream>::adopt(
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->bytes.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), std::string(asset->media_type).c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

GObjectPtr<WebKitWebContext> open_web_context(const Context& context, SandboxProbe& sandbox_probe) {
  auto web_context = private_web_context(web_data_directories(context.info));
  load_web_extension(web_context.get(), context, sandbox_probe);
  return web_context;
}

void serve_assets(WebKitWebContext* web_context, const AssetStore& assets) {
  std::string scheme(asset_scheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), finish_asset_request,
                                         const_cast<AssetStore*>(&assets), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  // Only local pages may load local content: a remote page cannot frame it.
  webkit_security_manager_register_uri_scheme_as_local(security, scheme.c_str());
}

void trust_certificates(WebKitWebContext* web_context, const std::vector<TrustedCertificate>& certificates) {
  for (const auto& cert : certificates) {
    GErrorSlot err;
    auto tls = GObjectPtr<GTlsCertificate>::adopt(g_tls_certificate_new_from_pem(cert.pem.c_str(), -1, err.out()));
    if (tls) webkit_web_context_allow_tls_certificate_for_host(web_context, tls.get(), cert.host.c_str());
    else log::warning("ignoring a trusted certificate that does not parse: " + err.message());
  }
}

UserScriptPtr make_page_script(const std::vector<std::unique_ptr<Plugin>>& plugins, const std::string& extra_script) {
  std::string page_script;
  page_script += scripts::core_js;
  page_script += "\n";
  page_script += scripts::drag_js;
  page_script += "\n";
  page_script += scripts::log_js;
  for (auto& p : plugins) {
    if (!p->page_script().empty()) {
      page_script += "\n";
      page_script += p->page_script();
    }
  }
  page_script += "\n";
  page_script += scripts::finish_js;
  if (!extra_script.empty()) page_script += "\n" + extra_script;
  return UserScriptPtr(webkit_user_script_new(page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
}

}  // namespace shellkit
