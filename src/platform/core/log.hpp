// Levelled logging facade. Nothing is printed unless a sink is installed; the
// sink is set once at start-up, before other threads exist.
#pragma once

#include <functional>
#include <string_view>

namespace shellkit::log {

enum class Level { error = 0, warning = 1, debug = 2 };

using Sink = std::function<void(Level, std::string_view)>;

// Installs the sink that receives messages at `max_level` or more severe.
void install_sink(Sink sink, Level max_level);
// A sink that writes "[level] message" lines to standard error.
Sink stderr_sink();
// Parses "error", "warning" or "debug".
bool parse_level(std::string_view text, Level& out);

// Whether a message at `level` reaches a sink; lets callers skip building
// messages (and connecting signals only a log reads) when nothing would print.
bool enabled(Level level);

void write(Level level, std::string_view message);
// Whether a message at `level` reaches a sink; lets a caller skip building a
// costly message that nobody reads.
bool enabled(Level level);
inline void error(std::string_view m) { write(Level::error, m); }
inline void warning(std::string_view m) { write(Level::warning, m); }
inline void debug(std::string_view m) { write(Level::debug, m); }

}  // namespace shellkit::log
