/*
 * Filters messages by level and hands those that pass to one process-wide sink. The sink and its
 * level are read without the lock, so install_sink has to run before other threads log. The lock
 * keeps calls to the sink from overlapping.
 */
#include "platform/core/log.hpp"

#include <cstdio>
#include <mutex>
#include <string>

namespace shellkit::log {
namespace {

struct Facade {
  Sink sink;
  Level max_level = Level::error;
  std::mutex write_lock;
};

Facade& facade() {
  static Facade f;
  return f;
}

const char* name(Level level) {
  switch (level) {
    case Level::error: return "error";
    case Level::warning: return "warning";
    case Level::debug: return "debug";
  }
  return "?";
}

}  // namespace

void install_sink(Sink sink, Level max_level) {
  facade().sink = std::move(sink);
  facade().max_level = max_level;
}

Sink stderr_sink() {
  return [](Level level, std::string_view message) {
    std::string line = std::string("[") + name(level) + "] " + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  };
}

bool parse_level(std::string_view text, Level& out) {
  if (text == "error") out = Level::error;
  else if (text == "warning") out = Level::warning;
  else if (text == "debug") out = Level::debug;
  else return false;
  return true;
}

bool enabled(Level level) {
  const Facade& f = facade();
  return f.sink && static_cast<int>(level) <= static_cast<int>(f.max_level);
}

void write(Level level, std::string_view message) {
  Facade& f = facade();
  if (!enabled(level)) return;
  // The lock stays held while the sink runs, so a sink must not call write itself: the mutex is
  // not recursive.
  std::lock_guard lock(f.write_lock);
  f.sink(level, message);
}

}  // namespace shellkit::log
