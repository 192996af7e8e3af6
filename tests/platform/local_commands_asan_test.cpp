// The built-in command groups for local content, driven through a real
// application (toolkit, windows, trays) and built with the address sanitizer:
// every command with good arguments, with missing and mistyped ones, and with
// the inputs a page must not get through (a path outside its directory, a
// 100 MB image, a menu that does not exist, a tray id used twice). Nothing may
// crash, and at exit nothing of ours may leak.
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/app.hpp"
#include "platform/builtin_commands.hpp"
#include "platform/tray.hpp"
#include "platform/tray_menu_window.hpp"

namespace {

using nlohmann::json;

// Runs the built-in command groups against one live application and checks what each command
// answers. A test passes JSON arguments to ok() or refused(); both go through call(), which builds
// an Invocation from a local page in the main window, runs the command's table entry and turns the
// main loop until the answer lands in a Sink. The application, its window and the command tables
// are static and shared by the fixture's tests, so menus, trays and images made by one test stay
// until they are removed or the web view's resources are dropped. Further tests cover a refused
// restart, the window that mirrors a tray menu, and activation tokens sent over D-Bus.
struct Answer {
  bool ok = false;
  json value;
};

// Keeps the answer in memory instead of sending it to a page. The separate answered flag is needed
// because a default Answer looks just like a refusal with a null value, so without it a command
// that never replied would pass as refused. A second send would overwrite the first.
struct Sink : shellkit::Reply::Sink {
  std::shared_ptr<Answer> answer = std::make_shared<Answer>();
  bool answered = false;
  void send(bool ok, json value) override {
    answer->ok = ok;
    answer->value = std::move(value);
    answered = true;
  }
};

class LocalCommandsUnderAsan : public ::testing::Test {
 protected:
  // Builds the one application that the whole suite shares. An ASSERT in here only leaves this
  // function, so the static pointers stay null from the point of failure on.
  static void SetUpTestSuite() {
    shellkit::Context context;
    context.info.product_name = "Sanitized";
    context.info.identifier = "org.example.sanitized";
    context.info.package_name = "sanitized-test";
    // Grants every access request, so a refusal seen by these tests comes from the command itself
    // and not from a permission.
    context.access = [](std::string_view, const shellkit::Caller&) { return shellkit::AccessDecision{true, {}}; };
    shellkit::Builder builder;
    auto app = builder.build(std::move(context));
    ASSERT_TRUE(app.has_value()) << app.message();
    // Takes the application out of its owning pointer, because a raw static member holds it
    // between tests; TearDownTestSuite must therefore delete it by hand.
    app_ = std::move(*app).release();
    shellkit::WindowSpec spec;
    spec.label = "main";
    spec.page = "about:blank";
    spec.title = "sanitized";
    auto w = app_->create_window(spec);
    ASSERT_TRUE(w.has_value()) << w.message();
    window_ = *w;
    groups_ = new std::map<std::string, shellkit::CommandTable, std::less<>>(shellkit::builtin_command_groups());
  }

  // The order matters for the leak check: work still queued runs while the application exists,
  // then cleanup() comes before the delete, and a last spin lets the main loop finish what the
  // destruction queued.
  static void TearDownTestSuite() {
    spin();
    delete groups_;
    app_->cleanup();
    delete app_;  // windows and the rest of the application go with it
    spin();
  }

  // Turns the main loop without blocking and stops as soon as nothing is ready. The limit of 200
  // rounds keeps a source that is always ready from hanging the test.
  static void spin() {
    for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  // Runs one command as the page in the main window would. The table entry is called directly, and
  // the loop is turned once afterwards, so a command may answer at once or from a callback that
  // becomes ready during that spin. An unknown command fails the test and gives back a default
  // Answer; an unknown group makes at() throw.
  Answer call(const std::string& group, const std::string& command, json args) {
    auto sink = std::make_shared<Sink>();
    shellkit::Caller caller;
    caller.window_label = "main";
    caller.webview_label = "main";
    caller.url = "appshell://local/index.html";
    caller.local = true;
    // Images, menus and trays that the commands create are filed under this id.
    // EveryCommandWithGoodArguments relies on that when it drops everything belonging to
    // window_->id() and expects a count of zero.
    caller.webview_id = window_->id();
    caller.frame_id = 1;
    shellkit::Invocation inv{*app_, "plugin:" + group + "|" + command, command, std::move(args), caller, {},
                             shellkit::Reply(sink)};
    auto& table = groups_->at(group);
    auto it = table.find(command);
    EXPECT_NE(it, table.end()) << group << "|" << command;
    if (it == table.end()) return {};
    it->second.run(inv);
    spin();
    EXPECT_TRUE(sink->answered) << group << "|" << command;
    return *sink->answer;
  }

  // Expects success and hands back the value, so a result such as a resource id can feed the next
  // call. The arguments are copied into call() because the failure message still prints them.
  json ok(const std::string& group, const std::string& command, json args) {
    Answer a = call(group, command, args);
    EXPECT_TRUE(a.ok) << group << "|" << command << " " << args.dump() << ": " << a.value.dump();
    return a.value;
  }

  // Expects a refusal and returns its message. A refusal whose value is not a string gives an
  // empty string, so comparing with the expected text also checks the type of the answer.
  std::string refused(const std::string& group, const std::string& command, json args) {
    Answer a = call(group, command, args);
    EXPECT_FALSE(a.ok) << group << "|" << command << " " << args.dump();
    return a.value.is_string() ? a.value.get<std::string>() : std::string();
  }

  // Set by SetUpTestSuite and null before it. window_ is only borrowed: it belongs to the
  // application and must not be used or deleted after app_ is gone.
  static shellkit::App* app_;
  static shellkit::Window* window_;
  static std::map<std::string, shellkit::CommandTable, std::less<>>* groups_;
};

shellkit::App* LocalCommandsUnderAsan::app_ = nullptr;
shellkit::Window* LocalCommandsUnderAsan::window_ = nullptr;
std::map<std::string, shellkit::CommandTable, std::less<>>* LocalCommandsUnderAsan::groups_ = nullptr;

// The commands that this platform adds for local content.
const std::vector<std::pair<std::string, std::vector<std::string>>> new_commands = {
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"image", {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"menu", {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "text", "set_text",
              "is_enabled", "set_enabled", "is_checked", "set_checked", "set_accelerator", "set_icon", "popup",
              "create_default", "set_as_app_menu", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
              "set_as_help_menu_for_nsapp"}},
    {"tray", {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title", "set_visible",
              "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template", "set_show_menu_on_left_click"}},
    {"webview", {"get_all_webviews", "webview_position", "webview_size"}},
    {"window", {"current_monitor", "primary_monitor", "available_monitors", "monitor_from_point", "cursor_position",
                "activity_name", "scene_identifier"}},
    {"app", {"register_listener", "remove_listener"}},
};

// Every argument name the new commands read, each given every JSON type.
const std::vector<std::string> argument_names = {
    "path", "paths", "ext", "directory", "rgba", "width", "height", "bytes", "rid", "kind", "id", "text", "enabled",
    "checked", "accelerator", "icon", "action", "items", "item", "position", "window", "at", "menu", "tooltip",
    "title", "tempDirPath", "iconAsTemplate", "showMenuOnLeftClick", "visible", "asTemplate", "onLeft", "label",
    "x", "y", "event", "handler"};

// The individual results are ignored, because some of these calls may rightly succeed. What counts
// is that each call is answered, which call() checks, and that the main window is still there at
// the end.
TEST_F(LocalCommandsUnderAsan, MissingAndMistypedArgumentsAreRejected) {
  // One or more values for each JSON type, with edge cases among them: 4294967297 is 2^32 + 1 and
  // would turn into 1 if it were cut to 32 bits, and the mixed array has a first element of one
  // type and a second of another.
  const std::vector<json> values = {nullptr, true, -1, 1.5, 4294967297LL, "", "x", json::array(), json::array({1, "a"}),
                                    json::object(), json{{"x", 1}}};
  for (const auto& [group, commands] : new_commands) {
    for (const auto& command : commands) {
      (void)call(group, command, json::object());
      for (const auto& name : argument_names) {
        // Each call carries a single argument, so the others a command needs are missing at the
        // same time. With 36 names and 11 values that makes 396 calls per command, besides the one
        // with an empty object.
        for (const auto& v : values) (void)call(group, command, json{{name, v}});
      }
    }
  }
  EXPECT_TRUE(app_->window("main"));
}

TEST_F(LocalCommandsUnderAsan, RefusedInputs) {
  // The exact message is compared, so the test also shows that the path was refused for leaving
  // its directory and not, for example, because the file could not be read.
  EXPECT_EQ(refused("path", "resolve_directory", {{"directory", "home"}, {"path", "../../etc/shadow"}}),
            "path `../../etc/shadow` leads outside its directory");
  EXPECT_EQ(refused("image", "from_path", {{"path", "/etc/shadow"}}),
            "image path `/etc/shadow` is outside the directories images are read from");
  // 100 MB of pixels, as a size and as a PNG header announcing it.
  EXPECT_EQ(refused("image", "new", {{"rgba", json::array()}, {"width", 5000}, {"height", 5000}}),
            "image of 5000x5000 pixels is larger than 4 MiB");
  // The array ends without any pixel data, so the expected message can only come from the
  // announced size, before anything is decoded. 5000 x 5000 pixels at 4 bytes each would be
  // 100,000,000 bytes.
  json header = json::array({0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R',
                             0, 0, 0x13, 0x88, 0, 0, 0x13, 0x88, 8, 6, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(refused("image", "from_bytes", {{"bytes", header}}), "image of 5000x5000 pixels is larger than 4 MiB");
  EXPECT_EQ(refused("menu", "items", {{"rid", 123456789}}), "menu 123456789 does not exist");
  // A tray removed right after it was made: libdbusmenu's cancelled bus
  // lookup then logs a GObject critical from inside the library (its own
  // fault, seen as a warning here, not a sanitizer report of ours).
  json tray = ok("tray", "new", {{"id", "asan-tray"}});
  // The id is still taken at this point. Once remove_by_id has run, the old resource id must be
  // dead too, which the set_title call below checks.
  EXPECT_EQ(refused("tray", "new", {{"id", "asan-tray"}}), "a tray with id `asan-tray` already exists");
  EXPECT_EQ(ok("tray", "remove_by_id", {{"id", "asan-tray"}}), nullptr);
  EXPECT_EQ(refused("tray", "set_title", {{"rid", tray["rid"]}, {"title", "x"}}),
            "tray " + tray["rid"].dump() + " does not exist");
}

// One long scenario: the resource ids returned by earlier calls are the arguments of later ones,
// so the order of the calls is part of the test.
TEST_F(LocalCommandsUnderAsan, EveryCommandWithGoodArguments) {
  ok("path", "join", {{"paths", {"a", "b"}}});
  ok("path", "resolve", {{"paths", {"a"}}});
  ok("path", "resolve_directory", {{"directory", "appData"}, {"path", "x"}});
  for (const char* c : {"basename", "dirname", "extname", "is_absolute", "normalize"}) ok("path", c, {{"path", "/a/b.c"}});

  // 4 x 4 pixels with 4 bytes each need exactly 64 bytes, the length that the rgba call below
  // reads back.
  json image = ok("image", "new", {{"rgba", json(std::vector<int>(64, 7))}, {"width", 4}, {"height", 4}});
  EXPECT_EQ(ok("image", "size", {{"rid", image}}), (json{{"width", 4}, {"height", 4}}));
  EXPECT_EQ(ok("image", "rgba", {{"rid", image}}).size(), 64u);

  // Covers three shapes of item in one call: one without a kind, which is read as a plain item, a
  // check item, and a submenu with an item of its own. The icon refers to the image by its
  // resource id.
  json menu = ok("menu", "new", {{"items", {{{"id", "one"}, {"text", "One"}, {"icon", image}},
                                            {{"kind", "check"}, {"id", "two"}, {"text", "Two"}},
                                            {{"kind", "submenu"}, {"text", "Sub"}, {"items", {{{"text", "Deep"}}}}}}}});
  const json m = menu["rid"];
  json items = ok("menu", "items", {{"rid", m}});
  // Must be an ASSERT, since the next line indexes three entries.
  ASSERT_EQ(items.size(), 3u);
  // These ids are taken before the menu is rearranged and name the items themselves, not their
  // places, so they stay usable whatever moves around them.
  const json one = items[0]["rid"], two = items[1]["rid"], sub = items[2]["rid"];
  ok("menu", "append", {{"rid", m}, {"items", {{{"kind", "separator"}}}}});
  ok("menu", "prepend", {{"rid", m}, {"items", {{{"kind", "predefined"}, {"action", "quit"}}}}});
  ok("menu", "insert", {{"rid", m}, {"items", {{{"text", "Mid"}}}}, {"position", 1}});
  // Position 0 now holds the quit item that was prepended above, so "One" is still in the menu for
  // the next call to remove by its id.
  ok("menu", "remove_at", {{"rid", m}, {"position", 0}});
  ok("menu", "remove", {{"rid", m}, {"item", items[0]["rid"]}});
  ok("menu", "get", {{"rid", m}, {"id", "two"}});
  ok("menu", "set_text", {{"rid", two}, {"text", "Zwei"}});
  EXPECT_EQ(ok("menu", "text", {{"rid", two}}), "Zwei");
  ok("menu", "set_enabled", {{"rid", two}, {"enabled", false}});
  EXPECT_EQ(ok("menu", "is_enabled", {{"rid", two}}), false);
  ok("menu", "set_checked", {{"rid", two}, {"checked", true}});
  EXPECT_EQ(ok("menu", "is_checked", {{"rid", two}}), true);
  // "One" was taken out of the menu above, yet its id must still resolve: removing an item from a
  // menu does not drop the item's resource.
  ok("menu", "set_accelerator", {{"rid", one}, {"accelerator", "<Control>o"}});
  ok("menu", "set_icon", {{"rid", one}, {"icon", image}});
  // Putting a submenu into itself would make a loop. Only the presence of a message is checked
  // here; the wording is covered by the menu model's own test.
  EXPECT_NE(refused("menu", "append", {{"rid", sub}, {"items", {sub}}}), "");
  ok("menu", "set_as_window_menu", {{"rid", m}});
  json standard = ok("menu", "create_default", json::object());
  ok("menu", "set_as_app_menu", {{"rid", standard["rid"]}});
  // The menu is the window's menu by now, so this change has to reach a menu already in use and
  // not just the stored item.
  ok("menu", "set_text", {{"rid", two}, {"text", "changed while shown"}});
  (void)call("menu", "popup", {{"rid", m}, {"at", {{"x", 5}, {"y", 5}}}});  // shown, or "could not be shown"
  // These two commands exist in the table but are expected to refuse on this platform. refused()
  // does the checking, and the text is left open.
  refused("menu", "set_as_help_menu_for_nsapp", {{"rid", m}});
  refused("menu", "set_as_windows_menu_for_nsapp", {{"rid", m}});

  gchar* dir = g_dir_make_tmp("asan-tray-XXXXXX", nullptr);
  json tray = ok("tray", "new", {{"id", "asan-good"}, {"icon", image}, {"menu", m}, {"tooltip", "t"}, {"title", "T"}});
  const json t = tray["rid"];
  // Creating a tray answers with an object that holds the id under "rid", while looking one up
  // answers with the bare id, hence the comparison with t.
  EXPECT_EQ(ok("tray", "get_by_id", {{"id", "asan-good"}}), t);
  ok("tray", "set_icon", {{"rid", t}, {"icon", image}});
  // Null is a good argument here, as it is for the menu, the title and the temporary directory
  // below: each of those calls must succeed.
  ok("tray", "set_icon", {{"rid", t}, {"icon", nullptr}});
  ok("tray", "set_icon_with_as_template", {{"rid", t}, {"icon", image}, {"asTemplate", true}});
  ok("tray", "set_menu", {{"rid", t}, {"menu", standard["rid"]}});
  ok("menu", "set_text", {{"rid", two}, {"text", "tray menu rebuilt"}});
  ok("tray", "set_menu", {{"rid", t}, {"menu", nullptr}});
  ok("tray", "set_menu", {{"rid", t}, {"menu", m}});
  ok("tray", "set_tooltip", {{"rid", t}, {"tooltip", "tip"}});
  ok("tray", "set_title", {{"rid", t}, {"title", nullptr}});
  ok("tray", "set_visible", {{"rid", t}, {"visible", false}});
  ok("tray", "set_temp_dir_path", {{"rid", t}, {"path", dir}});
  ok("tray", "set_temp_dir_path", {{"rid", t}, {"path", nullptr}});
  ok("tray", "set_icon_as_template", {{"rid", t}, {"asTemplate", true}});
  ok("tray", "set_show_menu_on_left_click", {{"rid", t}, {"onLeft", true}});
  g_rmdir(dir);  // empty again once the tray moved its icon away
  g_free(dir);

  ok("webview", "get_all_webviews", json::object());
  ok("webview", "webview_position", json::object());
  ok("webview", "webview_size", json::object());
  for (const char* c : {"current_monitor", "primary_monitor", "available_monitors", "cursor_position"}) ok("window", c, json::object());
  ok("window", "monitor_from_point", {{"x", 1}, {"y", 1}});
  refused("window", "activity_name", json::object());
  refused("window", "scene_identifier", json::object());
  // The listener id in the answer is what remove_listener needs, together with the same event
  // name.
  json id = ok("app", "register_listener", {{"event", "e"}, {"handler", 3}});
  ok("app", "remove_listener", {{"event", "e"}, {"id", id}});

  // Everything the page made goes with its web view; the tray leaves the bus.
  app_->resources().drop_webview(window_->id());
  // Zero shows that the images, menus and trays filed under this web view are all gone, including
  // any left by earlier tests of the suite.
  EXPECT_EQ(app_->resources().size(window_->id()), 0u);
}


// The application's exit path, on a real loop (after the suite above has
// deleted its application): a restart that the run handler prevents is gone,
// and a later plain exit does not start a successor.
TEST(AppExit, APreventedRestartLeavesNoRestartForALaterExit) {
  int successors_asked = 0;
  shellkit::Context context;
  context.info.product_name = "Sanitized";
  context.info.identifier = "org.example.sanitized.exit";
  context.info.package_name = "sanitized-exit-test";
  // Asked only when a successor is about to start; naming none starts nothing.
  context.restart_program = [&successors_asked] {
    // Counts the question instead of starting a program, which makes the decision to start a
    // successor visible without a second process.
    ++successors_asked;
    return std::string();
  };
  shellkit::Builder builder;
  auto built = builder.build(std::move(context));
  ASSERT_TRUE(built.has_value()) << built.message();
  std::unique_ptr<shellkit::App> app = std::move(*built);

  std::vector<int> requested;
  // Asked for before the loop runs, so the request is waiting when run() begins and arrives there
  // as the first exit_requested event.
  app->restart();
  const int status = app->run([&](shellkit::App& a, shellkit::RunEvent& e) {
    // Other kinds of event also pass through this handler and must not be counted as requests.
    if (e.kind != shellkit::RunEvent::Kind::exit_requested) return;
    requested.push_back(e.status);
    // Only the first request is prevented. The exit(0) made here raises a second one, which goes
    // through untouched and ends run() with status 0; preventing that one as well would keep the
    // loop running.
    if (requested.size() == 1) {
      e.prevent_exit = true;  // the restart is refused...
      a.exit(0);              // ...and the application exits instead
    }
  });
  EXPECT_EQ(requested.size(), 2u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(successors_asked, 0);
  app->cleanup();
}

// The window a tray menu is shown in where no pop-up can be mapped: it mirrors
// the menu's items and a button activates the menu's own item.
TEST_F(LocalCommandsUnderAsan, TrayMenuWindowMirrorsTheMenu) {
  // The test holds a reference of its own, so the pointer stays valid through gtk_widget_destroy
  // at the end until the final unref.
  GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(gtk_menu_new()));
  int activated = 0;
  // Shows each item as well as appending it, because the mirror leaves out items that are not
  // visible. It returns the item so that calls can be nested.
  const auto add = [&](GtkWidget* item) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    gtk_widget_show(item);
    return item;
  };
  GtkWidget* one = add(gtk_menu_item_new_with_label("One"));
  // The plus sign turns the lambda into a plain function pointer, which G_CALLBACK needs. Such a
  // lambda cannot capture, so the counter travels as user data.
  g_signal_connect(one, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer n) { ++*static_cast<int*>(n); }), &activated);
  add(gtk_separator_menu_item_new());
  GtkWidget* two = add(gtk_check_menu_item_new_with_label("Two"));
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(two), TRUE);
  gtk_widget_set_sensitive(add(gtk_menu_item_new_with_label("Three")), FALSE);
  GtkWidget* sub = add(gtk_menu_item_new_with_label("Sub"));
  GtkWidget* submenu = gtk_menu_new();
  GtkWidget* deep = gtk_menu_item_new_with_label("Deep");
  gtk_menu_shell_append(GTK_MENU_SHELL(submenu), deep);
  gtk_widget_show(deep);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(sub), submenu);
  GtkWidget* hidden = gtk_menu_item_new_with_label("Hidden");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), hidden);  // never shown: left out

  int closed = 0;
  GtkWidget* window = shellkit::make_tray_menu_window(GTK_MENU(menu), "Tray", [&closed] { ++closed; });
  GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
  std::vector<std::string> seen;
  GtkWidget* first_button = nullptr;
  // The list is newly allocated but the widgets in it still belong to the box, so only the list
  // itself is freed below.
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  for (GList* c = children; c; c = c->next) {
    GtkWidget* w = GTK_WIDGET(c->data);
    std::string entry;
    // The check button has to be tested before the button: GtkCheckButton derives from GtkButton,
    // so the other way round "Two" would be listed without its mark.
    if (GTK_IS_SEPARATOR(w)) entry = "---";
    else if (GTK_IS_CHECK_BUTTON(w))
      entry = std::string("[") + (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) ? "x" : " ") + "] " +
              gtk_button_get_label(GTK_BUTTON(w));
    else if (GTK_IS_BUTTON(w)) entry = gtk_button_get_label(GTK_BUTTON(w));
    else if (GTK_IS_LABEL(w)) entry = std::string("# ") + gtk_label_get_text(GTK_LABEL(w));
    if (!gtk_widget_get_sensitive(w)) entry += " (off)";
    if (!first_button && GTK_IS_BUTTON(w)) first_button = w;
    seen.push_back(entry);
  }
  g_list_free(children);
  // Each visible item becomes one entry in menu order. The submenu is flattened: its title turns
  // into an insensitive label, "# Sub (off)", and its items follow directly after it. "Hidden" is
  // missing.
  EXPECT_EQ(seen, (std::vector<std::string>{"One", "---", "[x] Two", "Three (off)", "# Sub (off)", "Deep"}));

  ASSERT_TRUE(first_button);
  // The first button stands for "One". A single press must both activate the original menu item,
  // where the handler is connected, and report the window as closed.
  gtk_button_clicked(GTK_BUTTON(first_button));
  EXPECT_EQ(activated, 1);
  EXPECT_EQ(closed, 1);
  // Closing it again (the window manager's close, Escape) is told once only.
  GdkEvent* del = gdk_event_new(GDK_DELETE);
  gboolean handled = FALSE;
  g_signal_emit_by_name(window, "delete-event", del, &handled);
  gdk_event_free(del);
  // A handled delete event stops GTK's default of destroying the window, so the window still
  // exists for the explicit destroy below.
  EXPECT_TRUE(handled);
  EXPECT_EQ(closed, 1);
  gtk_widget_destroy(window);
  gtk_widget_destroy(menu);
  g_object_unref(menu);
}

// A tray host's activation token reaches the activation it was handed over
// for, or the click of the tray's menu item after it, once; a host that
// calls with odd arguments or in a flood gets answers and changes nothing else.
TEST_F(LocalCommandsUnderAsan, TrayActivationsCarryTheHostsToken) {
  std::vector<shellkit::TrayActivation> activations;
  std::vector<std::string> menu_tokens;
  // Menu handlers belong to the whole application, so events from other menus are filtered out by
  // the item's id.
  app_->add_menu_handler([&](shellkit::App&, const shellkit::MenuEvent& e) {
    if (e.id == "tok-item") menu_tokens.push_back(e.activation_token);
  });
  shellkit::TraySpec spec;
  spec.id = "token-tray";
  spec.tooltip = "Token";
  spec.menu.items = {*shellkit::make_menu_item("tok-item", "Item")};
  spec.on_activate = [&](const shellkit::TrayActivation& a) { activations.push_back(a); };
  auto tray = shellkit::Tray::create(*app_, spec);
  ASSERT_TRUE(tray.has_value()) << tray.message();

  // A tray host of its own on the bus.
  GError* error = nullptr;
  // A private connection has a unique bus name of its own, so the tray sees this host as a
  // different sender from the application. It needs DBUS_SESSION_BUS_ADDRESS to be set.
  GDBusConnection* host = g_dbus_connection_new_for_address_sync(
      g_getenv("DBUS_SESSION_BUS_ADDRESS"),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  ASSERT_TRUE(host) << (error ? error->message : "");
  // This is the session connection shared within the process. Its unique name is the address at
  // which the test reaches the tray item, and calls sent from it count as another sender than the
  // host.
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string item_bus = g_dbus_connection_get_unique_name(own);
  // D-Bus object paths allow only letters, digits and underscores in an element, so the hyphen of
  // "token-tray" appears as _2d, its hexadecimal code.
  const std::string path = "/StatusNotifierItem/token_2dtray";
  int pending = 0;
  // Sends without waiting, because both ends are served by the main loop this test turns and a
  // blocking call would hold it up. The callback counts down on errors too, so a refused call also
  // counts as answered. It writes to a local variable, so settle() must run before the test
  // returns.
  const auto call = [&](GDBusConnection* from, const char* iface, const char* object, const char* method,
                        GVariant* args) {
    ++pending;
    g_dbus_connection_call(from, item_bus.c_str(), object, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                           nullptr,
                           [](GObject* src, GAsyncResult* res, gpointer n) {
                             GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                             if (v) g_variant_unref(v);
                             --*static_cast<int*>(n);
                           },
                           &pending);
  };
  const auto item_call = [&](GDBusConnection* from, const char* method, GVariant* args) {
    call(from, "org.kde.StatusNotifierItem", path.c_str(), method, args);
  };
  // Blocks for the next event in each round instead of polling. The limit of 5000 rounds only
  // bounds the wait if an answer never comes.
  const auto settle = [&] {
    for (int i = 0; i < 5000 && pending > 0; ++i) g_main_context_iteration(nullptr, TRUE);
  };
  // The item is on the bus once its connection is: wait until a property answers.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool done = false, found = false;
    // The callback has no captures and receives a single pointer, so both flags travel in this
    // struct. The loop below waits for done before the struct goes out of scope; an error reply
    // leaves found false and leads to another attempt.
    struct Probe {
      bool* done;
      bool* found;
    } probe{&done, &found};
    g_dbus_connection_call(host, item_bus.c_str(), path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           1000, nullptr,
                           [](GObject* src, GAsyncResult* res, gpointer data) {
                             auto* p = static_cast<Probe*>(data);
                             GVariant* v = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                             *p->found = v != nullptr;
                             if (v) g_variant_unref(v);
                             *p->done = true;
                           },
                           &probe);
    while (!done) g_main_context_iteration(nullptr, TRUE);
    if (found) break;
  }

  // (Calls from one connection arrive in order; between connections, each step is settled first.)
  item_call(host, "ProvideXdgActivationToken", g_variant_new("(s)", "tok-1"));
  item_call(host, "Activate", g_variant_new("(ii)", 5, 6));
  item_call(host, "Activate", g_variant_new("(ii)", 5, 6));  // the token was taken
  item_call(host, "ProvideXdgActivationToken", g_variant_new("(s)", "tok-2"));
  // The second token must be in place before the other connection calls, since the bus gives no
  // order between messages of different senders.
  settle();
  item_call(own, "SecondaryActivate", g_variant_new("(ii)", 0, 0));  // another sender: not its token
  // Activate is called with a string instead of two integers. It must be answered but add no
  // activation, which the count of three below confirms.
  item_call(host, "Activate", g_variant_new("(s)", "odd"));
  for (int i = 0; i < 200; ++i) item_call(host, "Scroll", g_variant_new("(is)", 1, "vertical"));
  settle();
  // Three entries: the host's two valid Activate calls and the SecondaryActivate from the other
  // connection. Only the first carries a token; "tok-2" was given to the host, so the third stays
  // empty.
  ASSERT_EQ(activations.size(), 3u);
  EXPECT_EQ(activations[0].activation_token, "tok-1");
  EXPECT_FALSE(activations[0].secondary);
  EXPECT_EQ(activations[1].activation_token, "");
  EXPECT_EQ(activations[2].activation_token, "");
  EXPECT_TRUE(activations[2].secondary);

  // A click of the menu's item after the token: dbusmenu's "clicked" on the root's first child.
  GVariant* layout = nullptr;
  ++pending;
  // Asks for the layout from the root, id 0, at full depth, because the numeric id of the menu
  // item is assigned by the menu's exporter and has to be looked up before it can be clicked.
  g_dbus_connection_call(host, item_bus.c_str(), (path + "/Menu").c_str(), "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                         [](GObject* src, GAsyncResult* res, gpointer out) {
                           auto** l = static_cast<GVariant**>(out);
                           *l = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
                         },
                         &layout);
  // Waits for the layout itself, as this callback does not touch pending. A failed call leaves the
  // pointer null and the ASSERT below ends the test.
  for (int i = 0; i < 5000 && !layout; ++i) g_main_context_iteration(nullptr, TRUE);
  --pending;
  ASSERT_TRUE(layout);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  ASSERT_EQ(g_variant_n_children(children), 1u);
  // Each child is wrapped in a variant, so it is unwrapped before its first field, the item's id,
  // can be read.
  GVariant* first = g_variant_get_variant(g_variant_get_child_value(children, 0));
  gint32 item_id = 0;
  g_variant_get_child(first, 0, "i", &item_id);
  g_variant_unref(first);
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  item_call(host, "ProvideXdgActivationToken", g_variant_new("(s)", "tok-3"));
  call(host, "com.canonical.dbusmenu", (path + "/Menu").c_str(), "Event",
       g_variant_new("(isvu)", item_id, "clicked", g_variant_new_int32(0), 0u));
  settle();
  // The reply to the event may arrive before the menu handler has run, so the loop is turned
  // further until the handler has recorded something.
  for (int i = 0; i < 200 && menu_tokens.empty(); ++i) g_main_context_iteration(nullptr, TRUE);
  // The token given last is the one the click carries; the unused "tok-2" from before does not
  // show up.
  EXPECT_EQ(menu_tokens, (std::vector<std::string>{"tok-3"}));

  // The tray goes first, while the list that its activation callback captured still exists; the
  // spin then delivers what is still queued.
  tray->reset();
  spin();
  g_object_unref(own);
  // Only the private connection is closed. The shared one is used by the rest of the process, so
  // the test just gives back its reference.
  g_dbus_connection_close_sync(host, nullptr, nullptr);
  g_object_unref(host);
}

}  // namespace
