// Native objects kept for a web view under integer ids (an update record,
// downloaded bytes). Ids are valid only for the web view that received them;
// everything goes when the web view goes. Thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/core/result.hpp"

namespace shellkit {

class Resource {
 public:
  virtual ~Resource() = default;
};

class ResourceTable {
 public:
  std::int64_t add(std::uint64_t webview_id, std::shared_ptr<Resource> resource);

  template <class T>
  Result<std::shared_ptr<T>> get(std::uint64_t webview_id, std::int64_t rid) const {
    auto r = TRY(find(webview_id, rid));
    auto typed = std::dynamic_pointer_cast<T>(r);
    if (!typed) return fail("resource id " + std::to_string(rid) + " has the wrong type");
    return typed;
  }
  // Takes the resource out of the table.
  template <class T>
  Result<std::shared_ptr<T>> take(std::uint64_t webview_id, std::int64_t rid) {
    auto r = get<T>(webview_id, rid);
    if (r) (void)close(webview_id, rid);
    return r;
  }

  Status close(std::uint64_t webview_id, std::int64_t rid);
  void drop_webview(std::uint64_t webview_id);
  std::size_t size(std::uint64_t webview_id) const;

 private:
  Result<std::shared_ptr<Resource>> find(std::uint64_t webview_id, std::int64_t rid) const;

  mutable std::mutex lock_;
  std::map<std::uint64_t, std::map<std::int64_t, std::shared_ptr<Resource>>> tables_;
  std::int64_t next_rid_ = 1;
};

}  // namespace shellkit
