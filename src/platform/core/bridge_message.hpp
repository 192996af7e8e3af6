// The wire format of a page call, decoded strictly: {"cmd": string, "args": object},
// the command first, so that a call can be judged by a bounded look at its head
// before anything else of it is read.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace shellkit {

inline constexpr std::size_t max_command_message_bytes = 64u << 20;
// Arrays and objects nested in one message, the message object included.
inline constexpr std::size_t max_command_message_depth = 128;

// How much of a message's head holds its command identifier at most.
inline constexpr std::size_t max_command_head_bytes = 1024;

// The command identifier at the head of a message: the text begins with an
// object whose first member is "cmd" with a string value, all within the first
// max_command_head_bytes (else "malformed command message"). Looks at nothing
// beyond that string.
Result<std::string> read_command_head(std::string_view text);

struct CommandMessage {
  std::string identifier;
  nlohmann::json args;  // always an object
};

// Rejects anything that is not exactly a command message, nested deeper than
// the bound included (with "malformed command message" or "command message too
// large"); the command is its head's and appears once. Never throws and never
// recurses over the text.
Result<CommandMessage> parse_command_message(std::string_view text);

// Local content: a document served over the asset scheme, judged by the
// document's URL and by its own security origin.
bool is_local_content(std::string_view document_url, std::string_view document_origin);

struct PluginCommand {
  std::string_view plugin;
  std::string_view command;
};

// Splits "plugin:NAME|CMD"; nothing for identifiers without the "plugin:" prefix.
std::optional<PluginCommand> split_plugin_identifier(std::string_view identifier);

}  // namespace shellkit
