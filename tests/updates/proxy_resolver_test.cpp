// The desktop's proxy for update requests: which resolver answers libcurl is
// given, and that a resolver that fails, hangs or answers garbage leaves the
// choice to the environment. GIO's default resolver is, in this program, a
// scripted one registered above every other.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "updates/proxy_resolver.hpp"

namespace {

using ormi::updates::choose_proxy;
using ormi::updates::desktop_proxy;
using ormi::updates::ProxyChoice;
using Kind = ProxyChoice::Kind;

ProxyChoice env() { return {}; }
ProxyChoice direct() { return {Kind::direct, {}}; }
ProxyChoice proxy(std::string url) { return {Kind::proxy, std::move(url)}; }

TEST(ProxyChoice, FromTheResolversAnswers) {
  struct Case {
    std::vector<std::string> answers;
    ProxyChoice choice;
  };
  std::vector<std::string> many_bad(16, "gopher://x:70");
  many_bad.push_back("http://late:3128");
  const Case cases[] = {
      {{"direct://"}, direct()},
      {{"http://proxy.example:3128"}, proxy("http://proxy.example:3128")},
      // libcurl would take 1080 for a proxy without a port: the scheme's own is written.
      {{"http://proxy.example"}, proxy("http://proxy.example:80")},
      {{"https://proxy.example"}, proxy("https://proxy.example:443")},
      {{"http://user:secret@proxy.example:8080"}, proxy("http://user:secret@proxy.example:8080")},
      // GIO's SOCKS names; its client resolves names at the proxy.
      {{"socks://s.example:1080"}, proxy("socks5h://s.example:1080")},
      {{"socks5://s.example:9050"}, proxy("socks5h://s.example:9050")},
      {{"socks4a://s.example"}, proxy("socks4a://s.example:1080")},
      {{"socks4://10.0.0.1:1081"}, proxy("socks4://10.0.0.1:1081")},
      {{"[::1]:3128"}, env()},
      // Garbage is skipped: the first usable answer wins.
      {{"gopher://old.example:70", "no uri at all", "http://", "http://good.example:8"}, proxy("http://good.example:8")},
      {{"ftp://x.example:21", "direct://"}, direct()},
      {{"unknown://x.example"}, env()},
      {{}, env()},
      {{std::string("http://") + std::string(3000, 'a') + ":1"}, env()},
      // Only the first sixteen answers are looked at.
      {many_bad, env()},
  };
  for (const Case& c : cases) {
    const std::string first = c.answers.empty() ? "(none)" : c.answers.front();
    const ProxyChoice got = choose_proxy(c.answers);
    EXPECT_EQ(got.kind, c.choice.kind) << first;
    EXPECT_EQ(got.url, c.choice.url) << first;
  }
}

// ---- A scripted GProxyResolver ---------------------------------------------------------

enum class Script { answer, fail, hang, hang_past_cancel };
Script script = Script::answer;
std::vector<std::string> scripted_answers;
std::vector<std::string> asked;

struct ScriptedResolver {
  GObject parent;
};
struct ScriptedResolverClass {
  GObjectClass parent_class;
};

void scripted_resolver_iface_init(GProxyResolverInterface* iface);
G_DEFINE_TYPE_WITH_CODE(ScriptedResolver, scripted_resolver, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(G_TYPE_PROXY_RESOLVER, scripted_resolver_iface_init))

void scripted_resolver_init(ScriptedResolver*) {}
void scripted_resolver_class_init(ScriptedResolverClass*) {}

gchar** scripted_strv() {
  auto** out = g_new0(gchar*, scripted_answers.size() + 1);
  for (std::size_t i = 0; i < scripted_answers.size(); ++i) out[i] = g_strdup(scripted_answers[i].c_str());
  return out;
}

void scripted_lookup_async(GProxyResolver* resolver, const gchar* uri, GCancellable* cancellable,
                           GAsyncReadyCallback callback, gpointer data) {
  asked.emplace_back(uri);
  GTask* task = g_task_new(resolver, cancellable, callback, data);
  switch (script) {
    case Script::answer:
      g_task_return_pointer(task, scripted_strv(), reinterpret_cast<GDestroyNotify>(g_strfreev));
      break;
    case Script::fail:
      g_task_return_new_error(task, G_IO_ERROR, G_IO_ERROR_FAILED, "no PAC runner");
      break;
    case Script::hang:
      // Answers only when cancelled, as a resolver waiting on a PAC download does.
      g_cancellable_connect(
          cancellable,
          G_CALLBACK(+[](GCancellable*, gpointer t) {
            g_task_return_new_error(static_cast<GTask*>(t), G_IO_ERROR, G_IO_ERROR_CANCELLED, "cancelled");
          }),
          g_object_ref(task), g_object_unref);
      break;
    case Script::hang_past_cancel:
      g_object_ref(task);  // never answers: kept for good
      break;
  }
  g_object_unref(task);
}

gchar** scripted_lookup_finish(GProxyResolver*, GAsyncResult* result, GError** error) {
  return static_cast<gchar**>(g_task_propagate_pointer(G_TASK(result), error));
}

gchar** scripted_lookup(GProxyResolver*, const gchar*, GCancellable*, GError** error) {
  g_set_error(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "asynchronous lookups only");
  return nullptr;
}

void scripted_resolver_iface_init(GProxyResolverInterface* iface) {
  iface->is_supported = [](GProxyResolver*) -> gboolean { return TRUE; };
  iface->lookup = scripted_lookup;
  iface->lookup_async = scripted_lookup_async;
  iface->lookup_finish = scripted_lookup_finish;
}

class DesktopProxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_vfs_get_default();  // loads GIO's modules, which registers its extension points
    g_io_extension_point_implement(G_PROXY_RESOLVER_EXTENSION_POINT_NAME, scripted_resolver_get_type(),
                                   "ormi-scripted", 1000000);
    ASSERT_STREQ(G_OBJECT_TYPE_NAME(g_proxy_resolver_get_default()), "ScriptedResolver");
  }
  void SetUp() override {
    script = Script::answer;
    scripted_answers.clear();
    asked.clear();
  }
};

TEST_F(DesktopProxy, AsksForTheRequestsUrlAndPassesTheAnswerOn) {
  scripted_answers = {"http://desk.example:3128", "direct://"};
  EXPECT_EQ(desktop_proxy("https://console.example/api/desktop/latest?x=1"), proxy("http://desk.example:3128"));
  EXPECT_EQ(asked, std::vector<std::string>{"https://console.example/api/desktop/latest?x=1"});
  scripted_answers = {"direct://"};
  EXPECT_EQ(desktop_proxy("https://console.example/"), direct());
  scripted_answers = {"gopher://old.example:70"};
  EXPECT_EQ(desktop_proxy("https://console.example/"), env());
}

TEST_F(DesktopProxy, AFailingOrSlowResolverLeavesItToTheEnvironment) {
  for (Script s : {Script::fail, Script::hang, Script::hang_past_cancel}) {
    script = s;
    EXPECT_EQ(desktop_proxy("https://console.example/", std::chrono::milliseconds(50)), env())
        << static_cast<int>(s);
  }
  // A lookup that never came back does not stand in the way of the next one.
  script = Script::answer;
  scripted_answers = {"http://desk.example:3128"};
  EXPECT_EQ(desktop_proxy("https://console.example/"), proxy("http://desk.example:3128"));
}

}  // namespace
