// The native end of the command bridge: it takes the messages a window's web
// process sends (calls, document announcements, where the user's input went),
// establishes the caller, checks access and hands each call to its command, on
// the main thread or a worker.
//
// A call is judged by its head (the command identifier) and its caller before
// anything else of it is read: one granted nothing is refused at once. A
// granted call larger than a few kilobytes is read on a worker; the calls and
// document announcements of a web view are carried out in the order they came,
// so a call waits for the ones before it. What waits is bounded per web view
// and for the application.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.hpp"
#include "platform/core/invocation.hpp"

namespace shellkit {

class App;
class Window;

class BridgeHost {
 public:
  // `bare_commands` answers bare-named calls (none: they are not found).
  BridgeHost(App& app, CommandTable bare_commands);

  // A message of `w`'s web process (main thread).
  void on_message(Window& w, WebKitUserMessage* message);
  // `w`'s page as a caller: its current main-frame document as the web
  // process announced it (main thread). What a request the page makes without
  // a bridge call (a new window, a download) is judged by.
  Caller page_caller(const Window& w) const;
  // The document that the user's latest input in `w` went to (a frame of
  // another origin, say), as the web process told it, else `w`'s page: what a
  // request that needs a user's gesture (a new window, a top-level
  // navigation handed to the desktop) is judged by (main thread).
  Caller gesture_caller(const Window& w) const;
  // The page of the web view is gone: so is what it announced (main thread).
  void forget_page(std::uint64_t webview_id);

  // Calls up to this size are read on the main thread when nothing of their
  // web view waits; larger ones on a worker.
  static constexpr std::size_t read_inline_bytes = 4096;
  // What may wait to be read and carried out: calls and bytes per web view,
  // and bytes for the application.
  static constexpr std::size_t max_waiting_calls = 4096;
  static constexpr std::size_t max_waiting_bytes = 64u << 20;
  static constexpr std::size_t max_waiting_bytes_total = 128u << 20;
  // The work class of the workers that read calls.
  static constexpr std::string_view reader_class = "bridge:read";
  // The work class of the application's bare-named commands that run on workers.
  static constexpr std::string_view bare_work_class = "bridge:bare";

 private:
  struct Waiting;
  struct DocumentNote {
    std::uint64_t frame = 0;
    std::uint64_t document = 0;
    std::string origin;
    bool main_frame = false;
  };
  void on_document(Window& w, GVariant* params);
  void apply_document(std::uint64_t webview_id, const DocumentNote& note);
  void on_input(Window& w, GVariant* params);
  void on_invoke(Window& w, WebKitUserMessage* message);
  // Carries out what waits at the front of the web view's queue, for a few
  // milliseconds at most per turn of the main loop.
  void drain(std::uint64_t webview_id);
  void carry_out(Waiting& item);
  void run_call(const std::shared_ptr<Invocation>& inv, std::size_t message_bytes);
  void dispatch(Invocation& inv, std::string_view plugin_name);
  // Runs the call's command of `table` on its thread; a worker command in `work_class`.
  void run_from(const CommandTable& table, Invocation& inv, std::string_view work_class);
  const CommandTable* command_table(std::string_view plugin_name) const;

  App& app_;
  std::map<std::string, CommandTable, std::less<>> builtin_groups_;
  CommandTable bare_commands_;
  // Each web view's current main-frame document.
  struct PageDocument {
    std::uint64_t id = 0;
    std::string origin;
  };
  std::map<std::uint64_t, PageDocument> page_documents_;
  // Each web view's document that the user's latest input went to.
  struct InputDocument {
    std::uint64_t frame = 0;
    std::uint64_t document = 0;
    std::string origin;
    std::string uri;
    bool main_frame = false;
    bool current = true;  // still its frame's current document
  };
  std::map<std::uint64_t, InputDocument> input_documents_;
  // What each web view has sent that waits for its turn.
  struct Queue {
    std::deque<std::shared_ptr<Waiting>> items;
    std::size_t bytes = 0;
  };
  std::map<std::uint64_t, Queue> queues_;
  std::size_t waiting_bytes_ = 0;
};

}  // namespace shellkit
