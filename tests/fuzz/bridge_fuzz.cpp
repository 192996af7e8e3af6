// Feeds arbitrary bytes to the bridge as a hostile page could, past decoding:
// the command-message decoder, the access decision of every registered
// identifier for a caller built from the input, the strict reading of the
// arguments under every key a command reads and as every type commands
// declare, the notification commands' readers, event emission to page
// listeners, and the serialization of what goes back to pages. Nothing may
// crash, hang or throw.
//
// The command handlers themselves take an App (GTK and WebKit, a display);
// they are driven by the end-to-end tests, not here.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/notification_options.hpp"
#include "config/record.hpp"
#include "platform/core/bridge_message.hpp"
#include "platform/core/command_guard.hpp"
#include "platform/core/events.hpp"
#include "platform/core/invocation.hpp"
#include "shell_commands_json.hpp"

namespace {

// The shell's commands as its real tables declare them (written at build time).
const ormi::fuzz::ShellCommands& shell_commands() {
  static const ormi::fuzz::ShellCommands c =
      ormi::fuzz::from_json(nlohmann::json::parse(std::ifstream(ORMI_FUZZ_SHELL_COMMANDS)));
  return c;
}

const ormi::config::Record& record() {
  static const ormi::config::Record r = ormi::config::build_record(shell_commands().plugin_groups).value();
  return r;
}

// Every key that a command of the shell reads from its arguments.
constexpr std::string_view argument_keys[] = {
    "url",     "title",  "body",      "channelId", "options", "event",   "target",  "handler",
    "eventId", "payload", "rid",      "label",     "code",    "timeout", "headers", "proxy",
    "allowDowngrades", "onEvent", "updateRid", "bytesRid", "id",    "icon",    "sound",
};

// Reads `key` as each declared type; every outcome is an answer, never a throw.
void read_every_type(const shellkit::Args& a, std::string_view key) {
  (void)a.required<std::string>(key);
  (void)a.optional<std::string>(key);
  (void)a.required<bool>(key);
  (void)a.optional<bool>(key);
  (void)a.required<int>(key);
  (void)a.optional<long>(key);
  (void)a.required<std::int64_t>(key);
  (void)a.required<std::uint64_t>(key);
  (void)a.required<std::uint32_t>(key);
  (void)a.required<double>(key);
  (void)a.required<nlohmann::json::object_t>(key);
  (void)a.optional<std::vector<nlohmann::json::object_t>>(key);
  (void)a.optional<nlohmann::json>(key);
}

// Serializes answers as the bridge does for pages.
struct SerializingSink : shellkit::Reply::Sink {
  void send(bool ok, nlohmann::json value) override {
    nlohmann::json body = ok ? nlohmann::json{{"ok", true}, {"value", std::move(value)}}
                             : nlohmann::json{{"ok", false}, {"error", std::move(value)}};
    (void)body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
};

std::string_view line(std::string_view text, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) return {};
    text.remove_prefix(nl + 1);
  }
  return text.substr(0, text.find('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = shellkit::parse_command_message(text);

  // Lines after the first give the caller: window label, frame URL, document
  // origin; the last byte its state.
  shellkit::Caller caller;
  caller.window_label = std::string(line(text, 1).empty() ? std::string_view("main") : line(text, 1));
  caller.webview_label = caller.window_label;
  caller.url = std::string(line(text, 2));
  caller.origin = std::string(line(text, 3));
  caller.local = shellkit::is_local_content(caller.url, caller.origin);
  caller.document_active = size == 0 || (data[size - 1] & 1) == 0;
  caller.document_id = size;

  std::string identifier = message ? message->identifier : std::string(line(text, 0));
  (void)shellkit::split_plugin_identifier(identifier);
  (void)record().table.decide(identifier, caller);
  for (const auto& [registered, grants] : record().table.entries()) (void)record().table.decide(registered, caller);
  for (const std::string& bare : shell_commands().bare) (void)record().table.decide(bare, caller);
  if (!message) return 0;

  const nlohmann::json& args = message->args;
  auto command = shellkit::split_plugin_identifier(identifier);
  const shellkit::Args a(args, command ? command->command : std::string_view(identifier));
  for (std::string_view key : argument_keys) read_every_type(a, key);
  for (const auto& [key, value] : args.items()) read_every_type(a, key);

  auto reply = shellkit::Reply(std::make_shared<SerializingSink>());
  shellkit::run_guarded(reply, identifier, [&] {
    (void)ormi::bridge::read_ormi_notify_args(a);
    (void)ormi::bridge::read_notify_options(a, "ORMI");
    // Events: a page listener of this caller's document hears what the page emits.
    shellkit::EventBus bus([](const shellkit::Channel& c, std::string m) {
      std::string text = "{\"cb\":" + std::to_string(c.callback_id) + ",\"payload\":" + m + "}";
      (void)nlohmann::json::parse(text);
    });
    auto event = a.required<std::string>("event");
    auto payload = a.optional<nlohmann::json>("payload");
    if (event && payload && shellkit::valid_event_name(*event)) {
      bus.listen_page(*event, shellkit::EventTarget::any(), {1, 1, 1, caller.document_id}, caller.window_label);
      (void)bus.emit(*event, payload->value_or(nullptr));
      bus.document_replaced(1, 1, caller.document_id + 1);
    }
    reply.resolve(args);
  });
  return 0;
}
