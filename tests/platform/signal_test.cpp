// Typed signal connections: the handler gets the instance, the signal's
// arguments and its data, as connected, in the order GObject runs handlers.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/gobject.hpp"
#include "platform/signal.hpp"

namespace {

using shellkit::GObjectPtr;
using shellkit::Signal;

constexpr Signal<GSimpleAction, void, GVariant*> activate{"activate"};
constexpr Signal<GCancellable, void> cancelled{"cancelled"};

struct Heard {
  GSimpleAction* action = nullptr;
  std::vector<std::string> calls;

  // The handler's data comes last, as an untyped pointer, so the cast is right only while each
  // connection passes a Heard.
  static void on_activate(GSimpleAction* a, GVariant* parameter, gpointer self) {
    auto* h = static_cast<Heard*>(self);
    EXPECT_EQ(a, h->action);
    h->calls.push_back(std::string("function ") + g_variant_get_string(parameter, nullptr));
  }
  static void on_activate_after(GSimpleAction*, GVariant*, gpointer self) {
    static_cast<Heard*>(self)->calls.push_back("after");
  }
  void activated(GSimpleAction* a, GVariant* parameter) {
    EXPECT_EQ(a, action);
    calls.push_back(std::string("method ") + g_variant_get_string(parameter, nullptr));
  }
  void on_cancelled(GCancellable*) { calls.push_back("cancelled"); }
};

TEST(TypedSignal, FunctionsMethodsAndAfterHandlersGetTheSignalsArguments) {
  auto action = GObjectPtr<GSimpleAction>::adopt(g_simple_action_new("go", G_VARIANT_TYPE_STRING));
  Heard heard;
  heard.action = action.get();
  // GObject runs after handlers once the ordinary ones are done, so "after" ends the list although
  // it is connected first.
  shellkit::connect_after(action.get(), activate, Heard::on_activate_after, &heard);
  shellkit::connect(action.get(), activate, Heard::on_activate, &heard);
  const gulong method = shellkit::connect<&Heard::activated>(action.get(), activate, &heard);
  // The new string variant is floating and the activation consumes it, so there is nothing to
  // unref here.
  g_action_activate(G_ACTION(action.get()), g_variant_new_string("one"));
  EXPECT_EQ(heard.calls, (std::vector<std::string>{"function one", "method one", "after"}));

  // Only the id of the method's connection is given up; the other two share the same data pointer
  // and stay connected.
  g_signal_handler_disconnect(action.get(), method);
  heard.calls.clear();
  g_action_activate(G_ACTION(action.get()), g_variant_new_string("two"));
  EXPECT_EQ(heard.calls, (std::vector<std::string>{"function two", "after"}));
}

TEST(TypedSignal, SignalsWithoutArgumentsAndDataFreedWithTheConnection) {
  auto cancel = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
  Heard heard;
  shellkit::connect<&Heard::on_cancelled>(cancel.get(), cancelled, &heard);
  struct Count {
    int calls = 0;
    bool freed = false;
  } count;
  // The plus turns the captureless lambda into a plain function pointer. The second lambda is the
  // closure's destroy notify, which runs when the connection goes and not after a call.
  shellkit::connect(
      cancel.get(), cancelled, +[](GCancellable*, gpointer c) { ++static_cast<Count*>(c)->calls; }, &count,
      GConnectFlags(0), [](gpointer c, GClosure*) { static_cast<Count*>(c)->freed = true; });
  g_cancellable_cancel(cancel.get());
  EXPECT_EQ(heard.calls, std::vector<std::string>{"cancelled"});
  EXPECT_EQ(count.calls, 1);
  EXPECT_FALSE(count.freed);
  // This drops the last reference, and the end of the object destroys its closures, which sets
  // freed. Both count and heard must still exist at this point.
  cancel.reset();
  EXPECT_TRUE(count.freed);
}

}  // namespace
