// Must not compile: a handler whose signature is not the signal's
// (SIGNAL_REFUSED_METHOD: the same for a member function).
#include <gio/gio.h>

#include "platform/signal.hpp"

namespace {

constexpr shellkit::Signal<GSimpleAction, void, GVariant*> activate{"activate"};

struct Listener {
  static void on_activate(GSimpleAction*, gpointer) {}  // the parameter is missing
  void activated(GSimpleAction*, const char*) {}         // a string instead of the GVariant
};

}  // namespace

void connect_wrongly(GSimpleAction* action, Listener* listener) {
#ifdef SIGNAL_REFUSED_METHOD
  shellkit::connect<&Listener::activated>(action, activate, listener);
#else
  shellkit::connect(action, activate, Listener::on_activate, listener);
#endif
}
