#include "updates/http_module.hpp"

#include <dlfcn.h>
#include <link.h>

#include <atomic>
#include <string>

#include "ormi/build_settings.hpp"
#include "platform/core/log.hpp"
#include "platform/core/process_info.hpp"

namespace ormi::updates::http_module {
namespace {

// The folder of the file this code was loaded from: the shell library's, or
// the program's when the update client is linked into the program.
std::filesystem::path own_folder() {
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(reinterpret_cast<void*>(&own_folder), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map && map->l_name && *map->l_name) {
    return std::filesystem::path(map->l_name).parent_path();
  }
  if (auto exe = shellkit::executable_path()) return exe->parent_path();
  return {};
}

// A module opened with its own reference: its entry's table, or why not.
struct Opened {
  void* handle = nullptr;
  const HttpTransport* transport = nullptr;
  std::string error;
};

Opened open_module(const std::filesystem::path& file) {
  Opened m;
  m.handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!m.handle) {
    const char* why = dlerror();
    m.error = "cannot load " + file.string() + ": " + (why ? why : "unknown error");
    return m;
  }
  auto entry = reinterpret_cast<decltype(&ormi_http_transport)>(dlsym(m.handle, http_transport_entry));
  const HttpTransport* t = entry ? entry() : nullptr;
  if (!entry) {
    m.error = std::string(http_transport_entry) + " is missing from " + file.string();
  } else if (!t || t->interface != http_transport_interface || t->version != build::version || !t->get_streaming) {
    m.error = file.string() + " is not the HTTP module of this build";
  } else {
    m.transport = t;
  }
  return m;
}

std::atomic_bool first_call_made{false};

// The process's module: loaded by the first request (any thread; the
// initialisation of a local static is synchronised), then unchanged.
const Opened& process_module() {
  static const Opened m = [] {
    Opened opened = open_module(path());
    if (!opened.transport) {
      shellkit::log::warning("the HTTP client is unavailable: " + opened.error);
      if (opened.handle) dlclose(opened.handle);
      opened.handle = nullptr;
    }
    first_call_made.store(true);
    return opened;
  }();
  return m;
}

}  // namespace

shellkit::Result<const HttpTransport*> transport() {
  const Opened& m = process_module();
  if (!m.transport) return shellkit::fail("failed to initialize the HTTP client");
  return m.transport;
}

bool loaded() { return first_call_made.load(); }

std::filesystem::path path() { return own_folder() / http_module_name; }

shellkit::Status check(const std::filesystem::path& file) {
  Opened m = open_module(file);
  if (m.handle) dlclose(m.handle);
  if (!m.transport) return shellkit::fail(m.error);
  return {};
}

}  // namespace ormi::updates::http_module
