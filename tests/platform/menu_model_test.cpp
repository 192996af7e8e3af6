// The menu group's reading of a page's item specs, without the toolkit: the
// accelerator check is a stand-in that knows one accelerator.
#include <gtest/gtest.h>

#include "platform/commands/menu_model.hpp"

namespace {

using namespace shellkit::commands;
using shellkit::Args;
using shellkit::ResourceTable;
using shellkit::Status;
using nlohmann::json;

// Checks how a page's JSON becomes a tree of menu nodes, with no window or toolkit involved. An
// ItemReader parses a spec into nodes, and only its commit() puts them into the ResourceTable
// under the web view's id. The tests cover a good nested menu, the messages for bad specs, and
// insert_items refusing a menu that would contain itself.
constexpr std::uint64_t webview = 7;
// The reader quotes this name in its messages; the case with resource id 99 expects to find it
// there.
constexpr std::string_view command = "plugin:menu|new";

// A default Status means success. The text of the failure is passed on, so the <Hyper>z case finds
// it behind the key's name.
Status only_control_q(const std::string& accelerator) {
  if (accelerator == "<Control>q") return {};
  return shellkit::fail("invalid accelerator `" + accelerator + "`");
}

TEST(MenuModel, ReadsANestedMenuAndKeepsItOnlyOnCommit) {
  ResourceTable resources;
  const json spec = {{"items",
                      {{{"kind", "submenu"},
                        {"text", "File"},
                        {"items", {{{"kind", "predefined"}, {"action", "quit"}}, {{"kind", "separator"}}}}},
                       {{"kind", "check"}, {"id", "dark"}, {"text", "Dark"}, {"checked", true}},
                       {{"text", "Exit"}, {"accelerator", "<Control>q"}, {"enabled", false}}}}};
  ItemReader reader(resources, webview, only_control_q);
  auto menu = reader.node(Args(spec, command), MenuNode::Kind::menu, 0);
  ASSERT_TRUE(menu) << menu.message();
  ASSERT_EQ((*menu)->children.size(), 3u);
  // A spec that fails halfway must leave nothing behind, so a successful read alone may not
  // register any node.
  EXPECT_FALSE(resources.get<MenuNode>(webview, 1)) << "kept before commit";
  reader.commit();

  const MenuNode& file = *(*menu)->children[0];
  ASSERT_EQ(file.children.size(), 2u);
  // The spec gave neither an id nor a text: the id falls back to the resource id as a string, and
  // the text comes from the action.
  EXPECT_EQ(describe(*file.children[0]),
            (json{{"rid", file.children[0]->rid}, {"id", std::to_string(file.children[0]->rid)}, {"kind", "predefined"},
                  {"text", "Quit"}, {"enabled", true}, {"action", "quit"}}));
  EXPECT_EQ(describe(*(*menu)->children[1]), (json{{"rid", (*menu)->children[1]->rid}, {"id", "dark"}, {"kind", "check"},
                                                   {"text", "Dark"}, {"enabled", true}, {"checked", true}}));
  const MenuNode& exit = *(*menu)->children[2];
  EXPECT_EQ(exit.kind, MenuNode::Kind::item);
  EXPECT_EQ(exit.accelerator, "<Control>q");
  EXPECT_FALSE(exit.enabled);
  EXPECT_EQ(find_by_id(**menu, "dark"), (*menu)->children[1].get());
  auto kept = resources.get<MenuNode>(webview, (*menu)->rid);
  ASSERT_TRUE(kept);
  // The table shares the very node the reader returned, not a copy, so later changes through the
  // id reach this tree.
  EXPECT_EQ(kept->get(), menu->get());
}

TEST(MenuModel, RefusesBadItemsWithTheArgumentAtFault) {
  ResourceTable resources;
  json deep = {{"text", "leaf"}};
  // The loop runs max_menu_depth + 1 times. With the limit of 16 named in the message below, that
  // wraps the leaf in 17 submenus, just past what is allowed.
  for (int i = 0; i <= max_menu_depth; ++i) deep = {{"kind", "submenu"}, {"items", {deep}}};
  struct Case {
    json spec;
    const char* message;
  };
  // Each message is searched for as a part of the full text, so a row names only what matters: the
  // key or item at fault and the reason.
  const Case cases[] = {
      {{{"kind", "menu"}, {"items", {{{"kind", "dial"}}}}}, "key `kind`: unknown kind `dial`"},
      {{{"items", {{{"kind", "predefined"}}}}}, "key `action`: a predefined item needs an action"},
      {{{"items", {{{"kind", "predefined"}, {"action", "fly"}}}}}, "key `action`: unknown action `fly`"},
      {{{"items", {{{"text", std::string(max_menu_text + 1, 'x')}}}}}, "key `text`: longer than 1024 bytes"},
      {{{"items", {{{"accelerator", "<Hyper>z"}}}}}, "key `accelerator`: invalid accelerator `<Hyper>z`"},
      {{{"items", {{{"kind", "menu"}}}}}, "item 0: a menu cannot be an item; use a submenu"},
      {{{"items", json::array({"two"})}}, "item 0: expected a menu item or its resource id"},
      {{{"items", json::array({99})}}, "`items` for command `plugin:menu|new`: item 0: resource id 99 is invalid"},
      {{{"items", "none"}}, "expected an array of menu items"},
      {{{"items", {deep}}}, "menu items nest deeper than 16"},
  };
  for (const auto& c : cases) {
    ItemReader reader(resources, webview, only_control_q);
    auto menu = reader.node(Args(c.spec, command), MenuNode::Kind::menu, 0);
    ASSERT_FALSE(menu) << c.spec.dump();
    EXPECT_NE(menu.message().find(c.message), std::string::npos) << menu.message();
  }
}

TEST(MenuModel, InsertingRefusesALoop) {
  auto outer = std::make_shared<MenuNode>();
  outer->kind = MenuNode::Kind::menu;
  auto sub = std::make_shared<MenuNode>();
  sub->kind = MenuNode::Kind::submenu;
  sub->rid = 3;
  ASSERT_TRUE(insert_items(*outer, {sub}, 0));
  // The outer menu already holds sub, so this would close a circle of shared pointers that never
  // frees itself and that a walk through the tree would never leave.
  auto looped = insert_items(*sub, {outer}, 0);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.message(), "menu item 0 contains this menu");
  // A refused insertion must leave the target as it was, with nothing half added.
  EXPECT_EQ(sub->children.size(), 0u);
}

}  // namespace
