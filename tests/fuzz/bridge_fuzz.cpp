// Feeds arbitrary bytes to the command-message decoder and the access decision,
// as a hostile page could: the decoder must reject or accept, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/record.hpp"
#include "platform/bridge_message.hpp"

namespace {
const ormi::config::Record& record() {
  static const ormi::config::Record r = ormi::config::build_record().value();
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = shellkit::parse_command_message(text);
  // Split the input into an identifier, a window label and a URL as well, so the
  // decision sees hostile text in every field.
  auto a = text.find('\n');
  auto b = a == std::string_view::npos ? a : text.find('\n', a + 1);
  shellkit::Caller caller;
  caller.window_label = std::string(a == std::string_view::npos ? "main" : text.substr(a + 1, b - a - 1));
  caller.webview_label = caller.window_label;
  caller.url = std::string(b == std::string_view::npos ? "" : text.substr(b + 1));
  caller.local = caller.url.rfind("appshell:", 0) == 0;
  std::string identifier = message ? message->identifier : std::string(text.substr(0, a));
  (void)shellkit::split_plugin_identifier(identifier);
  (void)record().table.decide(identifier, caller);
  return 0;
}
