// The native end of the command bridge: it takes the messages a window's web
// process sends (calls and document announcements), establishes the caller,
// checks access and hands each call to its command, on the main thread or a
// worker.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/context.hpp"
#include "platform/invocation.hpp"

namespace shellkit {

class App;
class Window;

class BridgeHost {
 public:
  // `invoke_handler` answers bare-named commands (none: they are not found).
  BridgeHost(App& app, BareCommandHandler invoke_handler);

  // A message of `w`'s web process (main thread).
  void on_message(Window& w, WebKitUserMessage* message);
  // `w`'s page as a caller: its current main-frame document as the web
  // process announced it (main thread). What a request the page makes without
  // a bridge call (a new window, a download) is judged by.
  Caller page_caller(const Window& w) const;
  // The page of the web view is gone: so is what it announced (main thread).
  void forget_page(std::uint64_t webview_id);

 private:
  void on_document(Window& w, GVariant* params);
  void on_invoke(Window& w, WebKitUserMessage* message);
  void dispatch(Invocation& inv, std::string_view plugin_name);
  const CommandTable* command_table(std::string_view plugin_name) const;

  App& app_;
  std::map<std::string, CommandTable, std::less<>> builtin_groups_;
  BareCommandHandler invoke_handler_;
  // Each web view's current main-frame document.
  struct PageDocument {
    std::uint64_t id = 0;
    std::string origin;
  };
  std::map<std::uint64_t, PageDocument> page_documents_;
};

}  // namespace shellkit
