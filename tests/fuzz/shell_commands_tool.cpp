// Prints the shell's commands (shell_commands_json.hpp) from the real plugin
// and bare command tables, for the fuzz targets.
#include <cstdio>

#include "bridge/shell_commands.hpp"
#include "lib/plugins.hpp"
#include "shell_commands_json.hpp"

int main() {
  ormi::fuzz::ShellCommands commands{ormi::lib::permission_groups(ormi::lib::shell_plugins()), {}};
  for (const auto& [name, command] : ormi::bridge::shell_commands()) commands.bare.push_back(name);
  std::printf("%s\n", ormi::fuzz::to_json(commands).dump(1).c_str());
  return std::fflush(stdout) == 0 ? 0 : 1;
}
