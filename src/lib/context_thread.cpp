/*
 * Builds the configuration record and the platform context on a thread created for that purpose,
 * while the caller waits. The caller's Job carries the permissions in, and the finished context or
 * an error text out. It needs no lock, because the caller touches it only before the thread is
 * created and after it is joined. Failures inside the thread travel as exceptions up to its entry
 * function, and the caller then ends the process.
 */
#include "lib/context_thread.hpp"

#include <glib.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>

#include "config/dev_trust.hpp"
#include "lib/installation.hpp"
#include "ormi/build_settings.hpp"
#include "platform/core/fatal.hpp"
#include "platform/process.hpp"

namespace ormi::lib {
namespace {

constexpr std::size_t context_stack_size = 8u * 1024 * 1024;

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Test builds only. ORMI_TEST_PAGE_SCRIPT names a script placed into every
// page after the shell's own, so tests can observe pages they do not serve
// (the start page); ORMI_TEST_UPDATER_ENDPOINT replaces the updater's
// endpoints, so tests can make its initialisation fail; ORMI_TEST_HANG_SECONDS
// shortens the time a page may hang before the user is asked about it.
void apply_test_hooks(shellkit::Context& p) {
  if (const char* hang = std::getenv("ORMI_TEST_HANG_SECONDS")) {
    const long seconds = std::strtol(hang, nullptr, 10);
    // Values outside 1 to 600 leave the limit alone: "5" sets five seconds, while "601" and "abc"
    // (parsed as 0) change nothing.
    if (seconds > 0 && seconds <= 600) p.page_care.hang_limit = std::chrono::seconds(seconds);
  }
  if (const char* path = std::getenv("ORMI_TEST_PAGE_SCRIPT")) p.extra_page_script = read_file(path);
  if (const char* endpoint = std::getenv("ORMI_TEST_UPDATER_ENDPOINT")) {
    p.service_settings["updater"]["endpoints"] = nlohmann::json::array({endpoint});
  }
}

AppContext make_context(std::vector<config::PermissionNamespace> plugin_groups) {
  if constexpr (build::test_hooks) {
    if (std::getenv("ORMI_TEST_FAIL_CONTEXT")) throw std::runtime_error("context creation failed on request");
  }
  auto record = config::build_record(std::move(plugin_groups));
  if (!record) throw std::runtime_error(record.message());
  AppContext ctx{std::move(*record), {}, {}};
  if constexpr (build::test_hooks) {
    if (const char* path = std::getenv("ORMI_TEST_START_PAGE")) {
      ctx.test_start_page = std::make_shared<const std::string>(read_file(path));
    }
  }
  const config::Record& r = ctx.record;
  shellkit::Context& p = ctx.platform;
  p.info = {r.product_name, r.version, r.identifier, r.package.package_name, r.package.description,
            r.package.authors, std::string(build::package_kind)};
  p.windows = r.windows;
  // The main window keeps its size and place between runs, in the user's
  // configuration folder of the package.
  for (auto& w : p.windows) w.remember = w.label == "main";
  p.window_state_dir = std::filesystem::path(g_get_user_config_dir()) / r.package.package_name;
  p.assets = r.assets;
  // Has to follow the assignment of the record's assets, which would discard the page.
  if (ctx.test_start_page) p.assets.add("/index.html", {*ctx.test_start_page, "text/html; charset=utf-8"});
  p.service_settings = r.service_settings;
  p.default_icon = r.default_icon;
  describe_installation(p);
  // Runs after service_settings is copied from the record; earlier, that copy would overwrite the
  // test endpoint.
  if constexpr (build::test_hooks) apply_test_hooks(p);
  if (auto trust = config::dev_trust()) p.trusted_certificates.push_back({std::string(trust->pem), trust->host});
  return ctx;
}

// Lives on the stack of build_context_on_thread, which joins the thread before returning. An empty
// result means failure, whatever the text says.
struct Job {
  std::vector<config::PermissionNamespace> plugin_groups;
  std::optional<AppContext> result;
  std::string failure;
};

// Catches everything, since an exception leaving a thread's entry function would terminate the
// process without the caller's message.
void* context_main(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->result = make_context(std::move(job->plugin_groups));
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

}  // namespace

AppContext build_context_on_thread(std::vector<config::PermissionNamespace> plugin_groups) {
  Job job;
  job.plugin_groups = std::move(plugin_groups);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, context_stack_size);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, context_main, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    // pthread_create returns its error code instead of setting errno, so rc is what gets
    // translated.
    shellkit::fatal("unable to create thread with 8MiB stack: " + shellkit::os_error_text(rc));
  }
  // The thread may have finished already, but its handle stays valid until the join. Linux limits
  // such names to 15 characters.
  pthread_setname_np(thread, "gen-context");
  pthread_join(thread, nullptr);
  if (!job.result) {
    shellkit::fatal("failed to create the generated context: " + job.failure, 101);
  }
  return std::move(*job.result);
}

}  // namespace ormi::lib
