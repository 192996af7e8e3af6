// Typed signal connections. A `Signal` names a GObject signal together with
// the signature of its handlers, and `connect` takes only a handler of exactly
// that signature, checked at compile time:
//
//   inline constexpr Signal<GtkWidget, void> destroy{"destroy"};
//   connect(GTK_WIDGET(window), destroy, &Window::on_destroy, this);
//
// with `static void on_destroy(GtkWidget*, gpointer self)`. A member function
// of the data's class is connected as `connect<&Window::on_unmap>(widget,
// unmap, this)`, with `void on_unmap(GtkWidget*)` (no user data).
#pragma once

#include <glib-object.h>

#include <type_traits>

namespace shellkit {

// The signal `name` of `Instance`: its handlers return `Return` and take the
// instance, `Args` and the user data.
template <class Instance, class Return, class... Args>
struct Signal {
  const char* name;

  using Handler = Return (*)(Instance*, Args..., gpointer);
  template <class Class>
  using Method = Return (Class::*)(Instance*, Args...);
};

template <class Instance, class Return, class... Args, class Handler>
gulong connect(Instance* instance, const Signal<Instance, Return, Args...>& signal, Handler handler, gpointer data,
               GConnectFlags flags = GConnectFlags(0), GClosureNotify destroy_data = nullptr) {
  static_assert(std::is_same_v<Handler, typename Signal<Instance, Return, Args...>::Handler>,
                "the function's signature is not the signal's: (Instance*, Args..., gpointer) -> Return");
  return g_signal_connect_data(instance, signal.name, G_CALLBACK(handler), data, destroy_data, flags);
}

template <class Instance, class Return, class... Args, class Handler>
gulong connect_after(Instance* instance, const Signal<Instance, Return, Args...>& signal, Handler handler,
                     gpointer data) {
  return connect(instance, signal, handler, data, G_CONNECT_AFTER);
}

template <auto method, class Instance, class Return, class... Args, class Class>
gulong connect(Instance* instance, const Signal<Instance, Return, Args...>& signal, Class* object,
               GConnectFlags flags = GConnectFlags(0)) {
  static_assert(std::is_same_v<decltype(method), typename Signal<Instance, Return, Args...>::template Method<Class>>,
                "the method's signature is not the signal's: (Instance*, Args...) -> Return");
  typename Signal<Instance, Return, Args...>::Handler thunk = [](Instance* self, Args... args, gpointer data) -> Return {
    return (static_cast<Class*>(data)->*method)(self, args...);
  };
  return g_signal_connect_data(instance, signal.name, G_CALLBACK(thunk), object, nullptr, flags);
}

}  // namespace shellkit
