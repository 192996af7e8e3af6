// Application events: named JSON messages delivered to native listeners and to
// listeners that pages registered. Thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/invocation.hpp"
#include "platform/core/page_outbox.hpp"
#include "platform/core/result.hpp"

namespace shellkit {

// Whom an event is for: everyone, or the window with a label.
struct EventTarget {
  std::optional<std::string> label;  // nullopt: any
  static EventTarget any() { return {}; }
  static EventTarget window(std::string l) { return {std::move(l)}; }
};

// Letters, digits and "-", "/", ":", "_"; not empty.
bool valid_event_name(std::string_view name);

// What a page hears when its web view holds as many listeners as it may.
std::string too_many_listeners();

class EventBus {
 public:
  using NativeListener = std::function<void(const nlohmann::json& payload)>;
  using Share = PageOutbox::Share;
  // Where page messages go. `reserve` counts the messages of one bounded emit
  // as on their way, all or none (false: no room for them); `send` delivers
  // one message, serialized as the object {"event", "id", "payload"}, to a
  // page callback (posted to the main loop by the owner). `reserved` is its
  // share of a reservation, 0 for an emit that is not bounded.
  struct PageOutlet {
    std::function<bool(const std::vector<Share>& shares)> reserve;
    std::function<void(const Channel&, std::string message, std::size_t reserved)> send;
  };
  // The rejection detail of a bounded emit that does not fit.
  static std::string no_room_for_event();

  explicit EventBus(PageOutlet outlet) : outlet_(std::move(outlet)) {}
  // Every message fits.
  explicit EventBus(std::function<void(const Channel&, std::string message)> send)
      : outlet_{nullptr, [send = std::move(send)](const Channel& c, std::string m, std::size_t) {
                  send(c, std::move(m));
                }} {}

  // Native listeners hear events sent to everyone and, when `target` names a
  // window, events for that window. They run on the emitting thread.
  std::uint64_t listen(std::string event, NativeListener fn, EventTarget target = EventTarget::any());
  // A web view's pages hold at most this many listeners at once.
  static constexpr std::size_t max_page_listeners = 10000;

  // A page listener lives in one document (of one frame of one web view).
  // `room_for_page` tells whether the pages of `webview_id` may add another.
  bool room_for_page(std::uint64_t webview_id) const;
  std::uint64_t listen_page(std::string event, EventTarget target, Channel handler, std::string window_label);
  bool unlisten(std::uint64_t id);
  // What a page may take back: a listener that a page of `webview_id`
  // registered, never a native one or another web view's.
  bool unlisten_page(std::uint64_t webview_id, std::uint64_t id);

  // Delivery rules: an event for everyone reaches every listener of its name;
  // an event for window L reaches listeners registered for L and page
  // listeners living in window L. The payload is serialized once for all
  // pages. A `bounded` emit (a page's) is refused whole, before any listener
  // hears it, when its messages do not fit on their way (no_room_for_event).
  Status emit(std::string_view event, const nlohmann::json& payload, EventTarget target = EventTarget::any(),
              bool bounded = false);

  // `document` is now the frame's current document: listeners of every other
  // document of that frame go.
  void document_replaced(std::uint64_t webview_id, std::uint64_t frame_id, std::uint64_t document);
  // A web view went away: its listeners go too.
  void drop_webview(std::uint64_t webview_id);
  std::size_t page_listener_count() const;

 private:
  struct Entry {
    std::uint64_t id;
    std::string event;
    EventTarget target;
    NativeListener native;               // set for native listeners
    std::optional<Channel> page;         // set for page listeners
    std::string window_label;            // page listeners: the window they live in
  };
  PageOutlet outlet_;
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace shellkit
