/*
 * Keeps one queue of messages together with byte counts per web view and in total, all under one
 * lock. Bytes are counted by reserve or push, stay counted after take_slice has removed the
 * message, and are released by delivered or drop_webview. A message taken therefore has to come
 * back through delivered, or its bytes use up the caps until its web view is dropped.
 */
#include "platform/core/page_outbox.hpp"

#include <algorithm>

namespace shellkit {

bool PageOutbox::reserve(const std::vector<Share>& shares) {
  std::lock_guard lk(lock_);
  // Shares for the same web view are summed before the check: with a cap of 16 MiB, two shares of
  // 9 MiB would each fit, but together they are refused.
  std::map<std::uint64_t, std::size_t> more;
  std::size_t all = 0;
  for (const Share& s : shares) {
    more[s.webview_id] += s.bytes;
    all += s.bytes;
  }
  if (all > limits_.total || total_ + all > limits_.total) return false;
  for (const auto& [webview, bytes] : more) {
    auto it = per_page_.find(webview);
    const std::size_t now = it == per_page_.end() ? 0 : it->second;
    if (bytes > limits_.per_page || now + bytes > limits_.per_page) return false;
  }
  for (const auto& [webview, bytes] : more) count(webview, bytes);
  return true;
}

void PageOutbox::count(std::uint64_t webview_id, std::size_t bytes) {
  per_page_[webview_id] += bytes;
  total_ += bytes;
}

void PageOutbox::push_reserved(const Channel& channel, std::string text, std::size_t reserved) {
  std::lock_guard lk(lock_);
  queue_.push_back({channel, std::move(text), reserved, generations_[channel.webview_id]});
}

void PageOutbox::push(const Channel& channel, std::string text) {
  std::lock_guard lk(lock_);
  const std::size_t bytes = text.size();
  // No cap is checked here, so the counts can pass the limits; reserve then refuses until enough
  // has been delivered.
  count(channel.webview_id, bytes);
  queue_.push_back({channel, std::move(text), bytes, generations_[channel.webview_id]});
}

std::vector<PageOutbox::Message> PageOutbox::take_slice() {
  std::lock_guard lk(lock_);
  std::vector<Message> slice;
  std::size_t bytes = 0;
  // An empty slice takes the front message whatever its size, so with a 2 MiB limit a 3 MiB
  // message still goes out, alone.
  while (!queue_.empty() && (slice.empty() || bytes + queue_.front().text.size() <= limits_.slice)) {
    bytes += queue_.front().text.size();
    slice.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return slice;
}

bool PageOutbox::waiting() const {
  std::lock_guard lk(lock_);
  return !queue_.empty();
}

void PageOutbox::delivered(const Message& message) {
  std::lock_guard lk(lock_);
  const std::uint64_t webview = message.channel.webview_id;
  // A page that went meanwhile has been uncounted already.
  if (generations_[webview] != message.generation) return;
  auto it = per_page_.find(webview);
  if (it == per_page_.end()) return;
  const std::size_t bytes = std::min(message.counted, it->second);
  it->second -= bytes;
  total_ -= bytes;
  if (it->second == 0) per_page_.erase(it);
}

void PageOutbox::drop_webview(std::uint64_t webview_id) {
  std::lock_guard lk(lock_);
  std::erase_if(queue_, [&](const Message& m) { return m.channel.webview_id == webview_id; });
  if (auto it = per_page_.find(webview_id); it != per_page_.end()) {
    total_ -= it->second;
    per_page_.erase(it);
  }
  // Messages taken before the drop carry the old generation, so a late delivered call for one
  // cannot subtract from what is counted for the next page.
  ++generations_[webview_id];
}

std::size_t PageOutbox::on_the_way(std::uint64_t webview_id) const {
  std::lock_guard lk(lock_);
  auto it = per_page_.find(webview_id);
  return it == per_page_.end() ? 0 : it->second;
}

std::size_t PageOutbox::on_the_way() const {
  std::lock_guard lk(lock_);
  return total_;
}

}  // namespace shellkit
