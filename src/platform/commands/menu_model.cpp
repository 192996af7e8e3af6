/*
 * Turns the item specs a page sends into a tree of MenuNode objects, and describes, searches and
 * edits such trees. ItemReader does the reading: node() fills one node from its keys and calls
 * items() for the children, which calls node() again for an object or looks up an existing node
 * for a resource id. Finished nodes gather in made_ and get their resource ids only in commit(),
 * which the caller runs after a reading that succeeded. The recursive walks are cut off by
 * max_menu_depth.
 */
#include "platform/commands/menu_model.hpp"

#include <algorithm>

namespace shellkit::commands {
namespace {

using Kind = MenuNode::Kind;

// Read in both directions: ItemReader::node() finds a kind by its name, kind_name() a name by its
// kind. A kind without a row here could not be asked for in a spec and would be described as
// "item".
constexpr std::pair<std::string_view, Kind> kind_names[] = {
    {"menu", Kind::menu},           {"submenu", Kind::submenu},     {"item", Kind::item},
    {"check", Kind::check},         {"separator", Kind::separator}, {"predefined", Kind::predefined},
};

std::string_view kind_name(Kind k) {
  for (auto& [name, kind] : kind_names)
    if (kind == k) return name;
  return "item";
}

// The predefined items and their texts; what each does is native
// (menu_native.cpp).
constexpr std::pair<std::string_view, std::string_view> predefined_items[] = {
    {"undo", "Undo"},
    {"redo", "Redo"},
    {"cut", "Cut"},
    {"copy", "Copy"},
    {"paste", "Paste"},
    {"select_all", "Select All"},
    {"minimize", "Minimize"},
    {"maximize", "Maximize"},
    {"fullscreen", "Toggle Full Screen"},
    {"close_window", "Close Window"},
    {"quit", "Quit"},
};

// An error inside a nested item spec: the argument at fault is the outer one.
Error nested(const Args& outer, std::string_view key, const std::string& where, const Error& inner) {
  // Cuts an inner message down to its key and reason, so the outer one does not carry two full
  // prefixes. An inner text that starts with "invalid args `text`" and ends with "`: longer than
  // 1024 bytes" becomes, for item 2, "item 2: key `text`: longer than 1024 bytes". A message of
  // another shape is kept whole.
  std::string detail = inner.message;
  auto colon = detail.find("`: ");
  if (detail.rfind("invalid args `", 0) == 0 && colon != std::string::npos) {
    // 14 is the length of the prefix tested above, so the key begins right behind its opening
    // backtick.
    auto inner_key = detail.substr(14, detail.find('`', 14) - 14);
    auto rest = detail.find(": ", colon + 1);
    detail = "key `" + inner_key + "`: " + (rest == std::string::npos ? detail : detail.substr(rest + 2));
  }
  return outer.invalid(key, where + ": " + detail);
}

// Compares addresses, not ids, and counts a node as containing itself, which is how insert_items()
// refuses to put a menu into itself.
bool contains(const MenuNode& haystack, const MenuNode* needle, int depth = 0) {
  if (&haystack == needle) return true;
  if (depth > max_menu_depth) return false;
  return std::any_of(haystack.children.begin(), haystack.children.end(),
                     [&](const auto& c) { return contains(*c, needle, depth + 1); });
}

// Levels below `n`: 0 for a plain item, 1 for a submenu of plain items. The count stops one past
// the limit, which is enough for the caller to refuse the tree.
int depth_of(const MenuNode& n, int depth = 0) {
  if (depth > max_menu_depth) return depth;
  int deepest = depth;
  for (const auto& c : n.children) deepest = std::max(deepest, depth_of(*c, depth + 1));
  return deepest;
}

}  // namespace

// The view points into the constant table and stays valid. Each action listed there needs its
// counterpart in menu_native.cpp, where an action that is not found does nothing when activated.
std::optional<std::string_view> predefined_text(std::string_view action) {
  for (const auto& [name, text] : predefined_items)
    if (name == action) return text;
  return std::nullopt;
}

// Reads the kind first, because it decides whether an action is required and whether "items" is
// looked at. The node has no resource id until commit().
Result<std::shared_ptr<MenuNode>> ItemReader::node(const Args& a, Kind default_kind, int depth) {
  if (depth > max_menu_depth) return fail("menu items nest deeper than " + std::to_string(max_menu_depth));
  auto node = std::make_shared<MenuNode>();
  auto kind = TRY(a.optional<std::string>("kind"));
  node->kind = default_kind;
  if (kind) {
    auto it = std::find_if(std::begin(kind_names), std::end(kind_names), [&](auto& k) { return k.first == *kind; });
    if (it == std::end(kind_names)) return a.invalid("kind", "unknown kind `" + *kind + "`");
    node->kind = it->second;
  }
  auto id = TRY(a.optional<std::string>("id"));
  auto action = TRY(a.optional<std::string>("action"));
  if (node->kind == Kind::predefined) {
    if (!action) return a.invalid("action", "a predefined item needs an action");
    auto text = predefined_text(*action);
    if (!text) return a.invalid("action", "unknown action `" + *action + "`");
    node->action = *action;
    // Only a default: a "text" key in the spec replaces it below.
    node->text = std::string(*text);
  }
  auto text = TRY(a.optional<std::string>("text"));
  if (text) {
    if (text->size() > max_menu_text) return a.invalid("text", "longer than " + std::to_string(max_menu_text) + " bytes");
    node->text = *text;
  }
  auto enabled = TRY(a.optional<bool>("enabled"));
  node->enabled = enabled.value_or(true);
  auto checked = TRY(a.optional<bool>("checked"));
  node->checked = checked.value_or(false);
  auto accelerator = TRY(a.optional<std::string>("accelerator"));
  // An empty accelerator means none and skips the check.
  if (accelerator && !accelerator->empty()) {
    if (auto s = check_accelerator_(*accelerator); !s) return a.invalid("accelerator", s.message());
    node->accelerator = *accelerator;
  }
  if (auto it = a.raw().find("icon"); it != a.raw().end() && !it->is_null()) {
    node->icon = TRY(image_arg(resources_, webview_id_, a, "icon"));
  }
  if (node->has_children()) {
    node->children = TRY(this->items(a, "items", depth));
  }
  node->id = id.value_or("");
  // Children are read above, so they enter made_ before their parent. If a parent then fails, its
  // finished children are still in made_, which is why commit() must not follow a failed reading.
  made_.push_back(node);
  return node;
}

void ItemReader::commit() {
  for (auto& node : made_) {
    node->rid = resources_.add(webview_id_, node);
    // The fallback id can be set only now, as the resource id comes from add(): a node stored as
    // 42 gets the id "42".
    if (node->id.empty()) node->id = std::to_string(node->rid);
  }
  // Without this a second commit() would add the same nodes again under new resource ids.
  made_.clear();
}

Result<std::vector<std::shared_ptr<MenuNode>>> ItemReader::items(const Args& a, std::string_view key, int depth,
                                                                 bool required) {
  std::vector<std::shared_ptr<MenuNode>> out;
  nlohmann::json value;
  if (required) {
    value = TRY(a.required<nlohmann::json>(key));
  } else {
    // A missing optional key gives an empty list, not an error.
    auto r = TRY(a.optional<nlohmann::json>(key));
    if (!r) return out;
    value = std::move(*r);
  }
  const nlohmann::json* raw = &value;
  if (!raw->is_array()) return a.invalid(key, "expected an array of menu items");
  // Tested before the loop, so an oversized array is refused without reading one item.
  if (raw->size() > max_menu_items) return a.invalid(key, "more than " + std::to_string(max_menu_items) + " items");
  for (std::size_t i = 0; i < raw->size(); ++i) {
    const nlohmann::json& spec = (*raw)[i];
    const std::string where = "item " + std::to_string(i);
    if (spec.is_number_integer()) {
      // The existing node itself goes into the list, not a copy, so one node can sit in several
      // menus.
      auto existing = resources_.get<MenuNode>(webview_id_, spec.get<std::int64_t>());
      if (!existing) return a.invalid(key, where + ": " + existing.message());
      if ((*existing)->kind == Kind::menu) return a.invalid(key, where + ": a menu cannot be an item; use a submenu");
      // The item would sit at depth + 1 and its deepest descendant depth_of() levels below. At
      // depth 15, a plain item gives 16 and passes; a submenu with items gives 17 and is refused.
      if (depth + 1 + depth_of(**existing) > max_menu_depth)
        return a.invalid(key, where + ": menu items nest deeper than " + std::to_string(max_menu_depth));
      out.push_back(*existing);
    } else if (spec.is_object()) {
      const Args inner(spec, a.command());
      auto made = node(inner, Kind::item, depth + 1);
      if (!made) return nested(a, key, where, made.error());
      if ((*made)->kind == Kind::menu) return a.invalid(key, where + ": a menu cannot be an item; use a submenu");
      out.push_back(*made);
    } else {
      return a.invalid(key, where + ": expected a menu item or its resource id");
    }
  }
  return out;
}

// Children are left out, and "checked", "action" and "accelerator" appear only where they mean
// something for the node.
nlohmann::json describe(const MenuNode& n) {
  nlohmann::json j{{"rid", n.rid}, {"id", n.id}, {"kind", kind_name(n.kind)}, {"text", n.text}, {"enabled", n.enabled}};
  if (n.kind == Kind::check) j["checked"] = n.checked;
  if (n.kind == Kind::predefined) j["action"] = n.action;
  if (!n.accelerator.empty()) j["accelerator"] = n.accelerator;
  return j;
}

// Tests a child before its descendants, and those before the next sibling, so the first of two
// equal ids wins. The root is not tested. The pointer is borrowed from the tree.
const MenuNode* find_by_id(const MenuNode& menu, std::string_view id, int depth) {
  if (depth > max_menu_depth) return nullptr;
  for (const auto& c : menu.children) {
    if (c->id == id) return c.get();
    if (const MenuNode* inner = find_by_id(*c, id, depth + 1)) return inner;
  }
  return nullptr;
}

Status insert_items(MenuNode& menu, std::vector<std::shared_ptr<MenuNode>> items, std::size_t position) {
  if (menu.children.size() + items.size() > max_menu_items)
    return fail("a menu holds at most " + std::to_string(max_menu_items) + " items");
  // All items are checked before the first is inserted, so a refusal leaves the menu as it was.
  for (const auto& item : items) {
    if (contains(*item, &menu)) return fail("menu item " + std::to_string(item->rid) + " contains this menu");
  }
  // A position past the end appends: with 3 children, position 10 becomes 3.
  menu.children.insert(menu.children.begin() + static_cast<std::ptrdiff_t>(std::min(position, menu.children.size())),
                       items.begin(), items.end());
  return {};
}

// Has the shape ItemReader::node() reads. The predefined entries carry no text and take theirs
// from predefined_text(), so each action used here must be in that table or the reading fails.
nlohmann::json default_menu_spec(std::string_view app_name) {
  auto predefined = [](std::string_view action) { return nlohmann::json{{"kind", "predefined"}, {"action", action}}; };
  nlohmann::json sep{{"kind", "separator"}};
  return nlohmann::json{
      {"kind", "menu"},
      {"items",
       {{{"kind", "submenu"}, {"text", app_name.empty() ? "File" : app_name},
         {"items", {predefined("close_window"), sep, predefined("quit")}}},
        {{"kind", "submenu"}, {"text", "Edit"},
         {"items", {predefined("undo"), predefined("redo"), sep, predefined("cut"), predefined("copy"),
                    predefined("paste"), sep, predefined("select_all")}}},
        {{"kind", "submenu"}, {"text", "View"}, {"items", {predefined("fullscreen")}}},
        {{"kind", "submenu"}, {"text", "Window"}, {"items", {predefined("minimize"), predefined("maximize")}}}}}};
}

}  // namespace shellkit::commands
