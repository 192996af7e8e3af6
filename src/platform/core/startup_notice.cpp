#include "platform/core/startup_notice.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "platform/core/log.hpp"

// Last: its macros (Status, None, Bool...) would change the names of the
// headers above. Only its types are used; the library is loaded at run time.
#include <X11/Xlib.h>

namespace shellkit {

namespace {

// GDK_BACKEND is a comma-separated list tried in order; "*" means the
// toolkit's own order, which puts Wayland before X11.
std::optional<DisplayKind> named_backend(std::string_view list) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (name == "x11") return DisplayKind::x11;
    if (name == "wayland") return DisplayKind::wayland;
    if (name == "*") return std::nullopt;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return DisplayKind::none;
}

bool set(const EnvLookup& lookup, std::string_view name) {
  auto value = lookup(name);
  return value && !value->empty();
}

// The handful of libX11 entries a broadcast needs, looked up once the
// library is loaded. The library stays loaded: the process ends soon after.
struct Xlib {
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XDefaultRootWindow) default_root = nullptr;
  decltype(&XInternAtom) intern_atom = nullptr;
  decltype(&XCreateWindow) create_window = nullptr;
  decltype(&XDestroyWindow) destroy_window = nullptr;
  decltype(&XSendEvent) send_event = nullptr;
  decltype(&XSync) sync = nullptr;

  static std::optional<Xlib> load() {
    void* lib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      const char* why = dlerror();
      log::debug(std::string("startup notice: no libX11: ") + (why ? why : "(unknown)"));
      return std::nullopt;
    }
    Xlib x;
    bool found = true;
    auto entry = [&](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(dlsym(lib, name));
      found = found && slot != nullptr;
    };
    entry(x.open_display, "XOpenDisplay");
    entry(x.close_display, "XCloseDisplay");
    entry(x.default_root, "XDefaultRootWindow");
    entry(x.intern_atom, "XInternAtom");
    entry(x.create_window, "XCreateWindow");
    entry(x.destroy_window, "XDestroyWindow");
    entry(x.send_event, "XSendEvent");
    entry(x.sync, "XSync");
    if (!found) return std::nullopt;
    return x;
  }
};

// Sends `message` to every client that watches the root window's property
// changes (launchers, task bars, window managers), from a window of its own
// that identifies the sender, as the protocol asks.
bool broadcast(std::string_view message) {
  auto x = Xlib::load();
  if (!x) return false;
  Display* display = x->open_display(nullptr);
  if (!display) {
    log::debug("startup notice: cannot open the X display");
    return false;
  }
  const ::Window root = x->default_root(display);
  const Atom begin = x->intern_atom(display, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = x->intern_atom(display, "_NET_STARTUP_INFO", False);
  XSetWindowAttributes attrs{};
  attrs.override_redirect = True;
  const ::Window sender = x->create_window(display, root, -100, -100, 1, 1, 0, 0, InputOnly, nullptr,
                                           CWOverrideRedirect, &attrs);
  bool first = true;
  for (const std::string& piece : startup_message_pieces(message)) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.display = display;
    event.xclient.window = sender;
    event.xclient.message_type = first ? begin : more;
    event.xclient.format = 8;
    std::memcpy(event.xclient.data.b, piece.data(), startup_message_piece_bytes);
    x->send_event(display, root, False, PropertyChangeMask, &event);
    first = false;
  }
  x->destroy_window(display, sender);
  x->sync(display, False);
  x->close_display(display);
  return true;
}

}  // namespace

DisplayKind toolkit_display(const EnvLookup& lookup) {
  if (auto backend = lookup("GDK_BACKEND"); backend && !backend->empty()) {
    if (auto named = named_backend(*backend)) return *named;
  }
  if (set(lookup, "WAYLAND_DISPLAY")) return DisplayKind::wayland;
  if (set(lookup, "DISPLAY")) return DisplayKind::x11;
  return DisplayKind::none;
}

DisplayKind toolkit_display() {
  return toolkit_display([](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

bool valid_startup_id(std::string_view id) {
  if (id.empty() || id.size() > max_startup_id_bytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

std::string startup_message(std::string_view kind,
                            const std::vector<std::pair<std::string_view, std::string_view>>& fields) {
  std::string out(kind);
  out += ':';
  for (const auto& [key, value] : fields) {
    out += ' ';
    out += key;
    out += "=\"";
    for (char c : value) {
      if (c == ' ' || c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out;
}

std::vector<std::string> startup_message_pieces(std::string_view message) {
  std::string text(message);
  text += '\0';
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size(); at += startup_message_piece_bytes) {
    std::string piece = text.substr(at, startup_message_piece_bytes);
    piece.resize(startup_message_piece_bytes, '\0');
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

bool complete_startup(std::string_view startup_id) {
  if (!valid_startup_id(startup_id) || toolkit_display() != DisplayKind::x11) return false;
  const std::string message = startup_message("remove", {{"ID", startup_id}});
  // An X server that takes the connection and then says nothing would hold
  // the caller for good: the broadcast runs on a thread of its own, which
  // the process leaves behind when it does not finish in time.
  auto done = std::make_shared<std::promise<bool>>();
  auto sent = done->get_future();
  try {
    std::thread([done, message] { done->set_value(broadcast(message)); }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  if (sent.wait_for(std::chrono::milliseconds(startup_notice_timeout_ms)) != std::future_status::ready) {
    log::debug("startup notice: the X display did not answer in time");
    return false;
  }
  const bool ok = sent.get();
  if (ok) log::debug("startup notice: completed the launch " + std::string(startup_id));
  return ok;
}

void complete_own_startup() {
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID")) complete_startup(id);
}

}  // namespace shellkit
