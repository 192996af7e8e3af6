// A plugin that is nothing but a name and a table of commands.
#pragma once

#include <memory>

#include "platform/plugin.hpp"

namespace shellkit {

class CommandPlugin : public Plugin {
 public:
  // Fails with "valid plugin" when the name is not a valid plugin name.
  static Result<std::unique_ptr<Plugin>> create(std::string name, CommandTable commands, std::string script = {});

  std::string_view name() const override { return name_; }
  const CommandTable& commands() const override { return commands_; }
  std::string_view page_script() const override { return script_; }

 private:
  CommandPlugin(std::string name, CommandTable commands, std::string script)
      : name_(std::move(name)), commands_(std::move(commands)), script_(std::move(script)) {}
  std::string name_;
  CommandTable commands_;
  std::string script_;
};

inline Result<std::unique_ptr<Plugin>> CommandPlugin::create(std::string name, CommandTable commands,
                                                            std::string script) {
  if (!valid_plugin_name(name)) return fail("valid plugin");
  return std::unique_ptr<Plugin>(new CommandPlugin(std::move(name), std::move(commands), std::move(script)));
}

}  // namespace shellkit
