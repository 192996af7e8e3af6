#include "updates/updater_plugin.hpp"

#include "platform/app.hpp"
#include "platform/log.hpp"
#include "updates/appimage_installer.hpp"
#include "updates/download.hpp"
#include "updates/page_scripts.hpp"
#include "updates/update_check.hpp"

namespace ormi::updates {
namespace {

struct RecordResource : shellkit::Resource {
  explicit RecordResource(UpdateRecord r) : record(std::move(r)) {}
  UpdateRecord record;
};

struct BytesResource : shellkit::Resource {
  explicit BytesResource(std::string b) : bytes(std::move(b)) {}
  std::string bytes;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Header pairs as pages send them: [[name, value], ...].
shellkit::Result<std::optional<Pairs>> read_headers(const shellkit::Args& args) {
  auto raw = args.optional<nlohmann::json>("headers");
  if (!raw) return raw.error();
  if (!*raw) return std::optional<Pairs>();
  Pairs pairs;
  if (!(*raw)->is_array()) return args.invalid("headers", "expected a list of [name, value] pairs");
  for (const auto& pair : **raw) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return args.invalid("headers", "expected a list of [name, value] pairs");
    }
    pairs.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
  }
  return std::optional<Pairs>(std::move(pairs));
}

class UpdaterPlugin final : public shellkit::Plugin {
 public:
  UpdaterPlugin() {
    commands_["check"] = {[this](shellkit::Invocation& inv) { check(inv); }, shellkit::Threading::worker};
    commands_["download"] = {[this](shellkit::Invocation& inv) { download(inv, false); },
                             shellkit::Threading::worker};
    commands_["download_and_install"] = {[this](shellkit::Invocation& inv) { download(inv, true); },
                                         shellkit::Threading::worker};
    commands_["install"] = {[this](shellkit::Invocation& inv) { install(inv); }, shellkit::Threading::worker};
  }

  std::string_view name() const override { return "updater"; }
  const shellkit::CommandTable& commands() const override { return commands_; }
  std::string_view page_script() const override { return scripts::updater_js; }

  shellkit::Status init(shellkit::App& app) override {
    auto settings = app.context().service_settings.find("updater");
    if (settings != app.context().service_settings.end()) {
      const nlohmann::json& s = settings->second;
      if (s.contains("endpoints") && s["endpoints"].is_array()) {
        for (const auto& e : s["endpoints"]) {
          if (e.is_string()) config_.endpoints.push_back(e.get<std::string>());
        }
      }
      if (s.contains("pubkey") && s["pubkey"].is_string()) config_.pubkey = s["pubkey"].get<std::string>();
    }
    return validate_endpoints(config_);
  }

 private:
  void check(shellkit::Invocation& inv) {
    shellkit::Args a = inv.arguments();
    CheckOptions options;
    auto headers = read_headers(a);
    if (!headers) return inv.reply.reject(headers.message());
    if (*headers) options.headers = std::move(**headers);
    auto timeout = a.optional<long>("timeout");
    if (!timeout) return inv.reply.reject(timeout.message());
    options.timeout_ms = *timeout;
    auto proxy = a.optional<std::string>("proxy");
    if (!proxy) return inv.reply.reject(proxy.message());
    options.proxy = *proxy;
    auto target = a.optional<std::string>("target");
    if (!target) return inv.reply.reject(target.message());
    options.target = *target;
    auto downgrades = a.optional<bool>("allowDowngrades");
    if (!downgrades) return inv.reply.reject(downgrades.message());
    options.allow_downgrades = downgrades->value_or(false);

    auto gone = inv.app.webview_gone(inv.caller.webview_id);
    auto found = check_for_update(config_, options, inv.app.info().version, gone.get());
    if (!found) return inv.reply.reject(found.message());
    if (!*found) return inv.reply.resolve(nullptr);
    auto resource = std::make_shared<RecordResource>(std::move(**found));
    std::int64_t rid = inv.app.resources().add(inv.caller.webview_id, resource);
    auto metadata = metadata_json(resource->record, rid);
    if (!metadata) {
      (void)inv.app.resources().close(inv.caller.webview_id, rid);
      return inv.reply.reject(metadata.message());
    }
    inv.reply.resolve_ordered(*metadata);
  }

  void download(shellkit::Invocation& inv, bool and_install) {
    shellkit::Args a = inv.arguments();
    auto rid = a.required<std::int64_t>("rid");
    if (!rid) return inv.reply.reject(rid.message());
    auto channel = inv.channel("onEvent");
    if (!channel) return inv.reply.reject(channel.message());
    DownloadOptions options;
    auto headers = read_headers(a);
    if (!headers) return inv.reply.reject(headers.message());
    options.headers = std::move(*headers);
    auto timeout = a.optional<long>("timeout");
    if (!timeout) return inv.reply.reject(timeout.message());
    options.timeout_ms = *timeout;
    auto record = inv.app.resources().get<RecordResource>(inv.caller.webview_id, *rid);
    if (!record) return inv.reply.reject(record.message());
    const UpdateRecord copy = (*record)->record;

    auto gone = inv.app.webview_gone(inv.caller.webview_id);
    shellkit::App& app = inv.app;
    const shellkit::Channel events = *channel;
    auto bytes = download_release(
        copy, options, [&app, events](nlohmann::ordered_json e) { app.send_ordered(events, e); }, gone.get());
    if (!bytes) return inv.reply.reject(bytes.message());
    if (and_install) return inv.reply.answer(install_release(inv.app, *bytes, copy));
    auto stored = inv.app.resources().add(inv.caller.webview_id, std::make_shared<BytesResource>(std::move(*bytes)));
    inv.reply.resolve(stored);
  }

  void install(shellkit::Invocation& inv) {
    shellkit::Args a = inv.arguments();
    auto update_rid = a.required<std::int64_t>("updateRid");
    if (!update_rid) return inv.reply.reject(update_rid.message());
    auto bytes_rid = a.required<std::int64_t>("bytesRid");
    if (!bytes_rid) return inv.reply.reject(bytes_rid.message());
    auto record = inv.app.resources().get<RecordResource>(inv.caller.webview_id, *update_rid);
    if (!record) return inv.reply.reject(record.message());
    auto bytes = inv.app.resources().get<BytesResource>(inv.caller.webview_id, *bytes_rid);
    if (!bytes) return inv.reply.reject(bytes.message());
    if (auto done = install_release(inv.app, (*bytes)->bytes, (*record)->record); !done) {
      return inv.reply.reject(done.message());
    }
    (void)inv.app.resources().close(inv.caller.webview_id, *bytes_rid);
    inv.reply.resolve();
  }

  // Only an AppImage replaces itself. The files of a deb or rpm installation
  // belong to the package manager: writing over them would leave its database
  // describing files it no longer installed, and the next upgrade or removal
  // would act on the wrong ones. Such builds still learn of a newer release
  // through check; installing it is refused here, before anything touches the
  // disk, with a text that says how to update instead. (APPIMAGE is not
  // consulted for them: a variable inherited from elsewhere names no file of
  // this installation.)
  static shellkit::Status install_release(shellkit::App& app, std::string_view bytes, const UpdateRecord& record) {
    const std::string_view kind = app.info().package_kind;
    if (kind == "deb") {
      return shellkit::fail(
          "ORMI was installed from a Debian package and is updated by the system's package manager, "
          "for example with: sudo apt update && sudo apt install --only-upgrade ormi-desktop");
    }
    if (kind == "rpm") {
      return shellkit::fail(
          "ORMI was installed from an RPM package and is updated by the system's package manager, "
          "for example with: sudo dnf upgrade ormi-desktop");
    }
    if (kind != "appimage") {
      return shellkit::fail("this installation is updated by the system's package manager");
    }
    return install_appimage(bytes, record.install_path,
                            candidate_temp_dirs(record.install_path, temp_environment_from_process()));
  }

  shellkit::CommandTable commands_;
  UpdaterConfig config_;
};

}  // namespace

std::unique_ptr<shellkit::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace ormi::updates
