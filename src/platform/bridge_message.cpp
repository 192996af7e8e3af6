/*
 * Decodes the text of a page call, tells local content from other documents and splits plugin
 * identifiers. Nothing is kept between calls, and the parts of a split identifier are views into
 * the text passed in, which must outlive them.
 */
#include "platform/bridge_message.hpp"

#include "platform/assets.hpp"
#include "platform/json_read.hpp"

namespace shellkit {

Result<CommandMessage> parse_command_message(std::string_view text) {
  if (text.size() > max_command_message_bytes) return fail("command message too large");
  // Bounded nesting: nothing later (copies of the arguments, serializations of
  // payloads passed on) recurses deeper than this.
  auto parsed = read_json(text, JsonLimits{max_command_message_bytes, max_command_message_depth});
  if (!parsed) return fail("malformed command message");
  nlohmann::json message = std::move(*parsed);
  if (!message.is_object()) return fail("malformed command message");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("malformed command message");
  // Missing and null arguments both end up as an empty object; an array or a plain value is
  // refused.
  auto args = message.find("args");
  if (args != message.end() && !args->is_object() && !args->is_null()) return fail("malformed command message");
  CommandMessage out{cmd->get<std::string>(), nlohmann::json::object()};
  if (args != message.end() && args->is_object()) out.args = std::move(*args);
  return out;
}

bool is_local_content(std::string_view frame_uri, std::string_view document_origin) {
  const std::string scheme = std::string(asset_scheme) + ":";
  // Both tests must hold: an asset URL alone does not make a document with a different origin
  // local.
  return frame_uri.substr(0, scheme.size()) == scheme && document_origin == asset_origin;
}

std::optional<PluginCommand> split_plugin_identifier(std::string_view identifier) {
  constexpr std::string_view prefix = "plugin:";
  if (identifier.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = identifier.substr(prefix.size());
  auto bar = rest.find('|');
  // "plugin:app|name" gives "app" and "name"; "plugin:app" gives an empty command.
  if (bar == std::string_view::npos) return PluginCommand{rest, {}};
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace shellkit
