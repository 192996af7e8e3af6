/*
 * Registers two commands that run on worker threads and end in a call on the application, and
 * attaches the page script to the plugin.
 */
#include "bridge/process_plugin.hpp"

#include "bridge/page_scripts.hpp"
#include "platform/app.hpp"
#include "platform/command_plugin.hpp"

namespace ormi::bridge {

std::unique_ptr<shellkit::Plugin> make_process_plugin() {
  shellkit::CommandTable commands;
  // Both answer the page before the process goes away.
  commands["restart"] = shellkit::replying(
      [](shellkit::Invocation& inv) {
        inv.reply.resolve();
        inv.app.restart();
      },
      shellkit::Threading::worker);
  commands["exit"] = shellkit::replying(
      [](shellkit::Invocation& inv) {
        auto code = inv.arguments().required<int>("code");
        // When the code cannot be read as an int, the call is rejected and the application keeps
        // running, because neither resolve nor exit is reached.
        if (!code) return inv.reply.reject(code.message());
        inv.reply.resolve();
        inv.app.exit(*code);
      },
      shellkit::Threading::worker);
  return shellkit::CommandPlugin::create("process", std::move(commands), std::string(scripts::process_js)).value();
}

}  // namespace ormi::bridge
