#include "platform/core/events.hpp"

#include "platform/core/page_outbox.hpp"

#include <algorithm>
#include <cctype>

namespace shellkit {

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

std::string too_many_listeners() {
  return "too many listeners: a window's pages hold at most " + std::to_string(EventBus::max_page_listeners);
}

std::string EventBus::no_room_for_event() {
  return "too many events on their way to the pages: a window's pages may have at most " +
         std::to_string(PageOutbox::default_limits.per_page >> 20) + " MiB of events on their way, all windows " +
         std::to_string(PageOutbox::default_limits.total >> 20) + " MiB";
}

std::uint64_t EventBus::listen(std::string event, NativeListener fn, EventTarget target) {
  std::lock_guard lk(lock_);
  std::uint64_t id = next_id_++;
  entries_.push_back({id, std::move(event), std::move(target), std::move(fn), std::nullopt, {}});
  return id;
}

std::uint64_t EventBus::listen_page(std::string event, EventTarget target, Channel handler,
                                    std::string window_label) {
  std::lock_guard lk(lock_);
  std::uint64_t id = next_id_++;
  entries_.push_back({id, std::move(event), std::move(target), nullptr, handler, std::move(window_label)});
  return id;
}

bool EventBus::room_for_page(std::uint64_t webview_id) const {
  std::lock_guard lk(lock_);
  auto held = std::count_if(entries_.begin(), entries_.end(),
                            [&](const Entry& e) { return e.page && e.page->webview_id == webview_id; });
  return static_cast<std::size_t>(held) < max_page_listeners;
}

bool EventBus::unlisten(std::uint64_t id) {
  std::lock_guard lk(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

bool EventBus::unlisten_page(std::uint64_t webview_id, std::uint64_t id) {
  std::lock_guard lk(lock_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.id == id && e.page && e.page->webview_id == webview_id;
  });
  if (it == entries_.end()) return false;
  entries_.erase(it);
  return true;
}

Status EventBus::emit(std::string_view event, const nlohmann::json& payload, EventTarget target, bool bounded) {
  if (!valid_event_name(event)) return fail("invalid event name `" + std::string(event) + "`");
  std::vector<NativeListener> natives;
  std::vector<std::pair<Channel, std::uint64_t>> pages;
  {
    std::lock_guard lk(lock_);
    for (const Entry& e : entries_) {
      if (e.event != event) continue;
      bool hears = !target.label ||                                   // for everyone
                   (e.target.label && *e.target.label == *target.label) ||  // registered for that window
                   (e.page && e.window_label == *target.label);       // lives in that window
      if (!hears) continue;
      if (e.native) natives.push_back(e.native);
      else pages.emplace_back(*e.page, e.id);
    }
  }
  std::string payload_text;
  std::vector<Share> shares;
  if (!pages.empty()) {
    payload_text = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // {"event":"<name>","id":<id>,"payload":<payload>}: names need no escaping.
    const std::size_t frame = std::string_view(R"({"event":"","id":,"payload":})").size() + event.size() + 20;
    for (const auto& [channel, id] : pages) shares.push_back({channel.webview_id, frame + payload_text.size()});
    if (bounded && outlet_.reserve && !outlet_.reserve(shares)) return fail(no_room_for_event(), ErrorKind::no_room);
  }
  // Listeners run outside the lock so that they may listen or emit themselves.
  for (auto& fn : natives) fn(payload);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& [channel, id] = pages[i];
    std::string message = "{\"event\":\"" + std::string(event) + "\",\"id\":" + std::to_string(id) +
                          ",\"payload\":" + payload_text + "}";
    outlet_.send(channel, std::move(message), bounded && outlet_.reserve ? shares[i].bytes : 0);
  }
  return {};
}

void EventBus::document_replaced(std::uint64_t webview_id, std::uint64_t frame_id, std::uint64_t document) {
  std::lock_guard lk(lock_);
  std::erase_if(entries_, [&](const Entry& e) {
    return e.page && e.page->webview_id == webview_id && e.page->frame_id == frame_id &&
           e.page->document_id != document;
  });
}

void EventBus::drop_webview(std::uint64_t webview_id) {
  std::lock_guard lk(lock_);
  std::erase_if(entries_, [&](const Entry& e) { return e.page && e.page->webview_id == webview_id; });
}

std::size_t EventBus::page_listener_count() const {
  std::lock_guard lk(lock_);
  return static_cast<std::size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.page.has_value(); }));
}

}  // namespace shellkit
