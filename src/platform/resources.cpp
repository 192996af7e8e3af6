/*
 * Keeps a map of resources for each web view behind one mutex. An id is looked up only within the
 * given web view's map, so another view's id fails like an unknown one. Removal moves pointers
 * into locals that outlive the lock, so a destructor run there may use the table again without
 * deadlock.
 */
#include "platform/resources.hpp"

namespace shellkit {

std::int64_t ResourceTable::add(std::uint64_t webview_id, std::shared_ptr<Resource> resource) {
  std::lock_guard lk(lock_);
  // One counter serves all web views and does not step back, so a closed id is not handed out
  // again.
  std::int64_t rid = next_rid_++;
  tables_[webview_id][rid] = std::move(resource);
  return rid;
}

Result<std::shared_ptr<Resource>> ResourceTable::find(std::uint64_t webview_id, std::int64_t rid) const {
  std::lock_guard lk(lock_);
  auto t = tables_.find(webview_id);
  if (t != tables_.end()) {
    auto it = t->second.find(rid);
    if (it != t->second.end()) return it->second;
  }
  return fail("resource id " + std::to_string(rid) + " is invalid");
}

Status ResourceTable::close(std::uint64_t webview_id, std::int64_t rid) {
  std::shared_ptr<Resource> released;  // destroyed outside the lock
  std::lock_guard lk(lock_);
  auto t = tables_.find(webview_id);
  if (t == tables_.end() || !t->second.count(rid)) return fail("resource id " + std::to_string(rid) + " is invalid");
  released = std::move(t->second[rid]);
  t->second.erase(rid);
  return {};
}

void ResourceTable::drop_webview(std::uint64_t webview_id) {
  // Declared before the guard, so it is destroyed after the unlock.
  std::map<std::int64_t, std::shared_ptr<Resource>> released;
  std::lock_guard lk(lock_);
  auto t = tables_.find(webview_id);
  if (t == tables_.end()) return;
  released.swap(t->second);
  tables_.erase(t);
}

std::size_t ResourceTable::size(std::uint64_t webview_id) const {
  std::lock_guard lk(lock_);
  auto t = tables_.find(webview_id);
  return t == tables_.end() ? 0 : t->second.size();
}

}  // namespace shellkit
