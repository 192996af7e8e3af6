#include "updates/updater_plugin.hpp"

#include <atomic>
#include <mutex>
#include <new>

#include "platform/app.hpp"
#include "platform/core/log.hpp"
#include "updates/appimage_installer.hpp"
#include "updates/download.hpp"
#include "updates/page_scripts.hpp"
#include "updates/release_file.hpp"
#include "updates/update_check.hpp"
#include "updates/update_leftovers.hpp"

namespace ormi::updates {
namespace {

struct RecordResource : shellkit::Resource {
  explicit RecordResource(UpdateRecord r) : record(std::move(r)) {}
  UpdateRecord record;
};

// A downloaded, verified release: the file, not its bytes. Releasing the resource (closed,
// its web view gone) removes the file unless an installation has renamed it into place.
struct BytesResource : shellkit::Resource {
  explicit BytesResource(ReleaseFile f) : file(std::move(f)) {}
  std::mutex use;  // one installation at a time
  ReleaseFile file;
  bool installed = false;
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each download holds a worker for as long as it runs and fills up to 2 GiB of
// disk, so only this many run at once; a further one is refused at once rather
// than queued.
constexpr int max_concurrent_downloads = 2;
const std::string too_many_downloads = "Another download cannot start: " + std::to_string(max_concurrent_downloads) +
                                       " releases are downloading already";

// One of the running downloads, counted while alive.
class DownloadSlot {
 public:
  explicit DownloadSlot(std::atomic<int>& running) : running_(running) {
    int now = running_.load();
    while (now < max_concurrent_downloads && !running_.compare_exchange_weak(now, now + 1)) {
    }
    taken_ = now < max_concurrent_downloads;
  }
  ~DownloadSlot() {
    if (taken_) running_.fetch_sub(1);
  }
  DownloadSlot(const DownloadSlot&) = delete;
  DownloadSlot& operator=(const DownloadSlot&) = delete;
  explicit operator bool() const { return taken_; }

 private:
  std::atomic<int>& running_;
  bool taken_ = false;
};

// Header pairs as pages send them: [[name, value], ...].
shellkit::Result<std::optional<Pairs>> read_headers(const shellkit::Args& args) {
  auto raw = TRY(args.optional<nlohmann::json>("headers"));
  if (!raw) return std::optional<Pairs>();
  Pairs pairs;
  if (!raw->is_array()) return args.invalid("headers", "expected a list of [name, value] pairs");
  for (const auto& pair : *raw) {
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
    commands_["check"] = shellkit::answering_ordered([this](shellkit::Invocation& inv) { return check(inv); },
                                                     shellkit::Threading::worker);
    commands_["download"] = shellkit::answering(
        [this](shellkit::Invocation& inv) { return guarded([&] { return download(inv, false); }); },
        shellkit::Threading::worker);
    commands_["download_and_install"] = shellkit::answering(
        [this](shellkit::Invocation& inv) { return guarded([&] { return download(inv, true); }); },
        shellkit::Threading::worker);
    commands_["install"] = shellkit::answering(
        [this](shellkit::Invocation& inv) { return guarded([&] { return install(inv); }); },
        shellkit::Threading::worker);
    // Releases what the updater gave the page (an update record, downloaded bytes), in
    // the plugin's default set like the rest: the platform's resources group, which
    // releases anything, is granted to local content alone.
    commands_["close"] = shellkit::answering(close);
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
    if (auto valid = validate_endpoints(config_); !valid) return valid;
    // What killed installations left behind goes, off the start-up path.
    app.workers().spawn([] {
      try {
        auto path = install_path();
        if (path) (void)remove_update_leftovers(*path, candidate_temp_dirs(*path, temp_environment_from_process()));
      } catch (const std::exception&) {
        // Nothing was promised; the next start tries again.
      }
    });
    return {};
  }

 private:
  shellkit::OrderedAnswer check(shellkit::Invocation& inv) {
    shellkit::Args a = inv.arguments();
    CheckOptions options;
    auto headers = TRY(read_headers(a));
    if (headers) options.headers = std::move(*headers);
    auto timeout = TRY(a.optional<long>("timeout"));
    options.timeout_ms = timeout;
    auto proxy = TRY(a.optional<std::string>("proxy"));
    options.proxy = proxy;
    auto target = TRY(a.optional<std::string>("target"));
    options.target = target;
    auto downgrades = TRY(a.optional<bool>("allowDowngrades"));
    options.allow_downgrades = downgrades.value_or(false);

    auto gone = inv.app.webview_gone(inv.caller.webview_id);
    auto found = TRY(check_for_update(config_, options, inv.app.info().version, gone.get()));
    if (!found) return nlohmann::ordered_json();
    auto resource = std::make_shared<RecordResource>(std::move(*found));
    std::int64_t rid = inv.app.resources().add(inv.caller.webview_id, resource);
    auto metadata = metadata_json(resource->record, rid);
    if (!metadata) {
      (void)inv.app.resources().close(inv.caller.webview_id, rid);
      return metadata.error();
    }
    return std::move(*metadata);
  }

  // Runs a command that downloads or installs a release; running out of memory
  // rejects the call instead of ending the process.
  template <class Body>
  static shellkit::Answer guarded(Body body) {
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return shellkit::fail(std::string(release_out_of_memory));
    }
  }

  shellkit::Answer download(shellkit::Invocation& inv, bool and_install) {
    DownloadSlot slot(downloads_running_);
    if (!slot) return shellkit::fail(too_many_downloads);
    shellkit::Args a = inv.arguments();
    auto rid = TRY(a.required<std::int64_t>("rid"));
    auto channel = TRY(inv.channel("onEvent"));
    DownloadOptions options;
    auto headers = TRY(read_headers(a));
    options.headers = std::move(headers);
    auto timeout = TRY(a.optional<long>("timeout"));
    options.timeout_ms = timeout;
    auto record = TRY(inv.app.resources().get<RecordResource>(inv.caller.webview_id, rid));
    const UpdateRecord copy = record->record;

    auto gone = inv.app.webview_gone(inv.caller.webview_id);
    shellkit::App& app = inv.app;
    const shellkit::Channel events = channel;
    auto file = TRY(download_release(
        copy, options, [&app, events](nlohmann::ordered_json e) { app.send_ordered(events, e); }, gone.get()));
    if (and_install) return shellkit::to_answer(install_release(inv.app, file, copy));
    auto stored = inv.app.resources().add(inv.caller.webview_id, std::make_shared<BytesResource>(std::move(file)));
    // A page that went away meanwhile took its table with it; what was added after that
    // would stay until the shell ends.
    if (gone->load()) {
      (void)inv.app.resources().close(inv.caller.webview_id, stored);
      return shellkit::fail("request cancelled");
    }
    return nlohmann::json(stored);
  }

  shellkit::Answer install(shellkit::Invocation& inv) {
    shellkit::Args a = inv.arguments();
    auto update_rid = TRY(a.required<std::int64_t>("updateRid"));
    auto bytes_rid = TRY(a.required<std::int64_t>("bytesRid"));
    auto record = TRY(inv.app.resources().get<RecordResource>(inv.caller.webview_id, update_rid));
    auto bytes = TRY(inv.app.resources().get<BytesResource>(inv.caller.webview_id, bytes_rid));
    {
      std::lock_guard lock(bytes->use);
      // Installed by a call that ran at the same time: as good as closed.
      if (bytes->installed) return shellkit::fail("resource id " + std::to_string(bytes_rid) + " is invalid");
      TRY(install_release(inv.app, bytes->file, record->record));
      bytes->installed = true;
    }
    (void)inv.app.resources().close(inv.caller.webview_id, bytes_rid);
    return nlohmann::json();
  }

  // Releases an update record or downloaded bytes of the calling web view:
  // what the updater gave the page, and nothing else it holds.
  static shellkit::Answer close(shellkit::Invocation& inv) {
    auto rid = TRY(inv.arguments().required<std::int64_t>("rid"));
    shellkit::ResourceTable& table = inv.app.resources();
    auto record = table.get<RecordResource>(inv.caller.webview_id, rid);
    if (!record && !table.get<BytesResource>(inv.caller.webview_id, rid)) return record.error();
    return shellkit::to_answer(table.close(inv.caller.webview_id, rid));
  }

  // Only an AppImage replaces itself. The files of a deb or rpm installation
  // belong to the package manager: writing over them would leave its database
  // describing files it no longer installed, and the next upgrade or removal
  // would act on the wrong ones. Such builds still learn of a newer release
  // through check; installing it is refused here, before anything touches the
  // disk, with a text that says how to update instead. (APPIMAGE is not
  // consulted for them: a variable inherited from elsewhere names no file of
  // this installation.)
  static shellkit::Status install_release(shellkit::App& app, ReleaseFile& file, const UpdateRecord& record) {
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
    return install_appimage(file, record.install_path,
                            candidate_temp_dirs(record.install_path, temp_environment_from_process()));
  }

  shellkit::CommandTable commands_;
  UpdaterConfig config_;
  std::atomic<int> downloads_running_{0};
};

}  // namespace

std::unique_ptr<shellkit::Plugin> make_updater_plugin() { return std::make_unique<UpdaterPlugin>(); }

}  // namespace ormi::updates
