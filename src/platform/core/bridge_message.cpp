/*
 * Decodes the messages by which pages call commands. parse_command_message first has
 * read_command_head take the identifier from the bounded start of the text, then parses the whole
 * and requires both to agree. The remaining functions judge a caller's document and split plugin
 * identifiers.
 */
#include "platform/core/bridge_message.hpp"

#include "platform/core/assets.hpp"
#include "platform/core/json_read.hpp"

namespace shellkit {

namespace {

// Moves `i` past JSON whitespace.
void skip_space(std::string_view text, std::size_t& i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
}

// Compares raw text, so a key spelled with escapes doesn't match. `i` never passes the end, which
// substr requires.
bool take(std::string_view text, std::size_t& i, std::string_view what) {
  skip_space(text, i);
  if (text.substr(i, what.size()) != what) return false;
  i += what.size();
  return true;
}

}  // namespace

Result<std::string> read_command_head(std::string_view text) {
  // A command string not closed within this cut is malformed, however long the message is.
  text = text.substr(0, max_command_head_bytes);
  std::size_t i = 0;
  if (!take(text, i, "{") || !take(text, i, "\"cmd\"") || !take(text, i, ":")) return fail("malformed command message");
  skip_space(text, i);
  if (i >= text.size() || text[i] != '"') return fail("malformed command message");
  // The string token ends at the first quote that no backslash escapes.
  std::size_t end = i + 1;
  for (bool escaped = false; end < text.size(); ++end) {
    if (escaped) escaped = false;
    else if (text[end] == '\\') escaped = true;
    else if (text[end] == '"') break;
  }
  if (end >= text.size()) return fail("malformed command message");
  // The token keeps its quotes so that read_json decodes the escapes. In {"cmd":"x"} `i` is 7 and
  // `end` 9, which gives the three characters "x" with both quotes.
  auto token = read_json(text.substr(i, end + 1 - i), JsonLimits{max_command_head_bytes, 1});
  if (!token || !token->is_string()) return fail("malformed command message");
  return token->get<std::string>();
}

Result<CommandMessage> parse_command_message(std::string_view text) {
  if (text.size() > max_command_message_bytes) return fail("command message too large");
  auto head = TRY(read_command_head(text));
  // Bounded nesting: nothing later (copies of the arguments, serializations of
  // payloads passed on) recurses deeper than this.
  auto parsed = read_json(text, JsonLimits{max_command_message_bytes, max_command_message_depth});
  if (!parsed) return fail("malformed command message");
  nlohmann::json message = std::move(*parsed);
  if (!message.is_object()) return fail("malformed command message");
  // A later "cmd" member would take the first one's place in the tree.
  auto cmd = message.find("cmd");
  // {"cmd":"a","cmd":"b"} has the head "a" but "b" in the tree, and is refused.
  if (cmd == message.end() || !cmd->is_string() || cmd->get_ref<const std::string&>() != head) {
    return fail("malformed command message");
  }
  auto args = message.find("args");
  // Absent or null arguments become an empty object; an array, string or number is refused.
  if (args != message.end() && !args->is_object() && !args->is_null()) return fail("malformed command message");
  CommandMessage out{cmd->get<std::string>(), nlohmann::json::object()};
  if (args != message.end() && args->is_object()) out.args = std::move(*args);
  return out;
}

// Both must match: a document with an asset URL but the opaque origin "null" isn't local.
bool is_local_content(std::string_view document_url, std::string_view document_origin) {
  const std::string scheme = std::string(asset_scheme) + ":";
  return document_url.substr(0, scheme.size()) == scheme && document_origin == asset_origin;
}

// The parts are views into `identifier` and last no longer than its text. "plugin:a|b|c" gives "a"
// and "b|c"; without a bar the command is empty.
std::optional<PluginCommand> split_plugin_identifier(std::string_view identifier) {
  constexpr std::string_view prefix = "plugin:";
  if (identifier.substr(0, prefix.size()) != prefix) return std::nullopt;
  std::string_view rest = identifier.substr(prefix.size());
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return PluginCommand{rest, {}};
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace shellkit
