// A named set of commands and services registered with the application.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/invocation.hpp"
#include "platform/core/result.hpp"

namespace shellkit {

class App;

// What a plugin's init fails with when this launch's work went to another
// instance: the start-up ends there, quietly and with status 0. Told by its
// kind: another failure that happens to say the same words is a failure.
inline Error handed_over() { return fail("handed over", ErrorKind::handed_over); }
inline bool is_handed_over(const Error& e) { return e.kind == ErrorKind::handed_over; }

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs once while the application is built, in registration order. A
  // failure ends the start-up; the later plugins do not start.
  virtual Status init(App&) { return {}; }
  // Runs once at exit, in registration order.
  virtual void exit(App&) {}
  // Commands pages call as "plugin:<name>|<command>".
  virtual const CommandTable& commands() const {
    static const CommandTable none;
    return none;
  }
  // Script placed into every page, after the platform's own.
  virtual std::string_view page_script() const { return {}; }
};

// Plugin names: lower-case ASCII letters, digits and "-", starting with a letter.
bool valid_plugin_name(std::string_view name);

}  // namespace shellkit
