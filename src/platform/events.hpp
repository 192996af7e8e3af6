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

#include "platform/invocation.hpp"
#include "platform/result.hpp"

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
  // Delivers a payload to a page callback (posted to the main loop by the owner).
  using PageSender = std::function<void(const Channel&, nlohmann::json message)>;

  explicit EventBus(PageSender sender) : sender_(std::move(sender)) {}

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
  // listeners living in window L.
  Status emit(std::string_view event, const nlohmann::json& payload, EventTarget target = EventTarget::any());

  // A document was replaced or a web view went away: its listeners go too.
  void drop_frame(std::uint64_t webview_id, std::uint64_t frame_id);
  // `document` is now the frame's current document: listeners of every other
  // document of that frame go.
  void document_replaced(std::uint64_t webview_id, std::uint64_t frame_id, std::uint64_t document);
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
  PageSender sender_;
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  std::uint64_t next_id_ = 1;
};

}  // namespace shellkit
