// Messages from native code to page callbacks (events, channels) on their way:
// queued in the order sent, handed to the web processes in slices of bounded
// size per turn of the main loop, and counted as on their way until the page
// has taken them. Events that pages emit are admitted only while what is on
// its way to each web view, and to all of them, stays within the caps.
// Thread-safe; toolkit-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/invocation.hpp"

namespace shellkit {

class PageOutbox {
 public:
  struct Limits {
    std::size_t per_page;  // bytes on their way to one web view
    std::size_t total;     // bytes on their way to all of them
    std::size_t slice;     // bytes handed over per turn (at least one message)
  };
  static constexpr Limits default_limits{16u << 20, 48u << 20, 2u << 20};

  struct Message {
    Channel channel;
    std::string text;
    std::size_t counted = 0;        // what it counts for, until delivered
    std::uint64_t generation = 0;   // of its web view's page when it was queued
  };
  // The bytes of one message for a web view.
  struct Share {
    std::uint64_t webview_id;
    std::size_t bytes;
  };

  explicit PageOutbox(Limits limits = default_limits) : limits_(limits) {}

  // Counts `shares` as on their way, all or none: none when that would take a
  // web view or the whole past its cap. Their messages then follow with
  // push_reserved.
  bool reserve(const std::vector<Share>& shares);
  void push_reserved(const Channel& channel, std::string text, std::size_t reserved);
  // A message that is always sent (the application's own), counted as it is.
  void push(const Channel& channel, std::string text);

  // The messages to hand over now, oldest first: as many as fit in a slice,
  // at least one. Main thread.
  std::vector<Message> take_slice();
  bool waiting() const;
  // The page has taken a message (or can no longer take it).
  void delivered(const Message& message);
  // The web view's page is gone: what waits for it is dropped, and what was
  // on its way no longer counts.
  void drop_webview(std::uint64_t webview_id);

  std::size_t on_the_way(std::uint64_t webview_id) const;
  std::size_t on_the_way() const;
  const Limits& limits() const { return limits_; }

 private:
  void count(std::uint64_t webview_id, std::size_t bytes);

  Limits limits_;
  mutable std::mutex lock_;
  std::deque<Message> queue_;
  std::map<std::uint64_t, std::size_t> per_page_;
  std::map<std::uint64_t, std::uint64_t> generations_;
  std::size_t total_ = 0;
};

}  // namespace shellkit
