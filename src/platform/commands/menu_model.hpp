// Menus as pages describe them: a tree of MenuNode resources, read from the
// item specs a page sends and kept in its web view's resource table. Nothing
// here touches the toolkit: menu_native.hpp shows these trees as GTK menus.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/commands/image.hpp"
#include "platform/core/invocation.hpp"
#include "platform/resources.hpp"
#include "platform/core/result.hpp"

namespace shellkit::commands {

inline constexpr std::size_t max_menu_items = 1000;     // children of one menu
inline constexpr std::size_t max_native_items = 5000;   // widgets of one native menu
inline constexpr int max_menu_depth = 16;
inline constexpr std::size_t max_menu_text = 1024;

struct MenuNode : Resource {
  enum class Kind { menu, submenu, item, check, separator, predefined };
  Kind kind = Kind::item;
  std::int64_t rid = 0;  // in the table of the web view that made it
  std::string id;
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::shared_ptr<Image> icon;
  std::string action;  // for predefined items: copy, paste, quit, …
  std::vector<std::shared_ptr<MenuNode>> children;  // menu and submenu
  bool has_children() const { return kind == Kind::menu || kind == Kind::submenu; }
};

// The text a predefined item shows for `action`; nothing for an action
// there is no predefined item for.
std::optional<std::string_view> predefined_text(std::string_view action);

// What a page reads of a node: {rid, id, kind, text, enabled, …}.
nlohmann::json describe(const MenuNode& n);

// The first node below `menu` (depth first) whose id is `id`.
const MenuNode* find_by_id(const MenuNode& menu, std::string_view id, int depth = 0);

// Adds `items` to `menu` at `position`, refusing a loop or an overfull menu.
Status insert_items(MenuNode& menu, std::vector<std::shared_ptr<MenuNode>> items, std::size_t position);

// The item specs of the menu an application gets when its page asks for the
// default one: the application's name (or File), Edit, View and Window.
nlohmann::json default_menu_spec(std::string_view app_name);

// Reads nodes from a page's item specs. Existing items (resource ids) are
// looked up, and new ones kept, in `resources` under `webview_id`;
// `check_accelerator` refuses an accelerator the toolkit cannot parse.
class ItemReader {
 public:
  using AcceleratorCheck = Status (*)(const std::string& accelerator);

  ItemReader(ResourceTable& resources, std::uint64_t webview_id, AcceleratorCheck check_accelerator)
      : resources_(resources), webview_id_(webview_id), check_accelerator_(check_accelerator) {}

  // A node from the keys of `a`; `default_kind` when the item names no kind.
  Result<std::shared_ptr<MenuNode>> node(const Args& a, MenuNode::Kind default_kind, int depth);

  // `key`: an array of item specs (objects) and existing items (resource ids).
  Result<std::vector<std::shared_ptr<MenuNode>>> items(const Args& a, std::string_view key, int depth,
                                                       bool required = false);

  // Keeps every node read so far in the resource table; a node without an id
  // of its own gets its resource id as text. Nothing is kept from a reading
  // that failed.
  void commit();

 private:
  ResourceTable& resources_;
  std::uint64_t webview_id_;
  AcceleratorCheck check_accelerator_;
  std::vector<std::shared_ptr<MenuNode>> made_;
};

}  // namespace shellkit::commands
