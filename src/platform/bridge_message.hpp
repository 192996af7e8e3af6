// The wire format of a page call, decoded strictly: {"cmd": string, "args": object}.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace shellkit {

inline constexpr std::size_t max_command_message_bytes = 64u << 20;
// Arrays and objects nested in one message, the message object included.
inline constexpr std::size_t max_command_message_depth = 128;

struct CommandMessage {
  std::string identifier;
  nlohmann::json args;  // always an object
};

// Rejects anything that is not exactly a command message, nested deeper than
// the bound included (with "malformed command message" or "command message too
// large"); never throws and never recurses over the text.
Result<CommandMessage> parse_command_message(std::string_view text);

// Local content: a document served over the asset scheme, judged by the
// frame's URL and by the document's own security origin.
bool is_local_content(std::string_view frame_uri, std::string_view document_origin);

struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};

// Splits "plugin:NAME|CMD"; nothing for identifiers without the "plugin:" prefix.
std::optional<PluginCommand> split_plugin_identifier(std::string_view identifier);

}  // namespace shellkit
