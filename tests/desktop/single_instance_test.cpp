/*
 * Checks that a later launch of the desktop program hands its arguments and working directory to
 * the one already running. The first tests need no bus: they cover the names derived from an
 * identifier and how arguments and directory are made fit to send. The rest start a HandoffServer
 * on a private D-Bus bus, reach it through call_first_instance or a raw D-Bus call, and look at
 * what a Recorder noted in the server's handler. That handler runs on another thread, so a
 * Recorder has to outlive its server and is read through its lock or after a wait.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/private_bus.hpp"
#include "desktop/deep_link_plugin.hpp"
#include "desktop/single_instance.hpp"

namespace {

using ormi::desktop::HandoffServer;
using Outcome = HandoffServer::Outcome;
using namespace std::chrono_literals;

// The bus name is the identifier plus ".SingleInstance"; the path swaps dots for slashes and
// dashes for underscores behind a leading slash. D-Bus allows a dash in a bus name but not in an
// object path, hence the two different treatments.
TEST(HandoffNames, DerivedFromTheIdentifier) {
  struct Case {
    const char* identifier;
    const char* bus_name;
    const char* path;
  };
  const Case cases[] = {
      {"dev.solvar.ormi", "dev.solvar.ormi.SingleInstance", "/dev/solvar/ormi/SingleInstance"},
      // The dash stays in the name and becomes an underscore in the path.
      {"dev.solvar.my-app", "dev.solvar.my-app.SingleInstance", "/dev/solvar/my_app/SingleInstance"},
      {"a-b.c-d-e", "a-b.c-d-e.SingleInstance", "/a_b/c_d_e/SingleInstance"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ormi::desktop::bus_name_for(c.identifier), c.bus_name);
    // The path is computed from the expected name, not from the result above, so a wrong
    // bus_name_for does not also show up as a failure of object_path_for.
    EXPECT_EQ(ormi::desktop::object_path_for(c.bus_name), c.path);
  }
  // Only a missing leading slash is added.
  EXPECT_EQ(ormi::desktop::object_path_for(".x.y"), "/x/y");
}

TEST(HandoffArgs, NonUtf8ElementsAreReplacedAndNeverFormALink) {
  // The literal is split after \xff because a hex escape takes as many hex digits as follow, and b
  // is one. The byte 0xFF cannot occur in UTF-8, so it alone is replaced and the b after it
  // survives.
  const std::vector<std::string> raw = {"/usr/bin/ormi-desktop", "ormi://channel/a\xff" "b"};
  auto sent = ormi::desktop::handoff_args(raw);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], raw[0]);
  EXPECT_EQ(sent[1], "ormi://channel/a\xEF\xBF\xBD" "b");
  EXPECT_TRUE(g_utf8_validate(sent[1].c_str(), -1, nullptr));
  // One U+FFFD per maximal invalid subpart, as the Encoding Standard's decoder
  // has it (and the URL parser): a truncated sequence is one, not one per byte.
  const struct {
    std::string raw, sent;
  } repairs[] = {
      {"a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},                      // a truncated three-byte sequence
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                           // a truncated four-byte sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                   // an overlong form: each byte
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte
  };
  for (const auto& r : repairs) {
    // E2 announces three bytes but b arrives after two, so E2 82 is one fault and gives one
    // U+FFFD. C0 can start no valid sequence, so it and the stray AF after it give two.
    EXPECT_EQ(ormi::desktop::handoff_args({r.raw}), std::vector<std::string>{r.sent}) << ::testing::PrintToString(r.raw);
  }
  const std::vector<std::string> schemes = {"ormi"};
  // Neither the raw element (start-up) nor the converted one (handoff) is a link.
  EXPECT_FALSE(ormi::desktop::link_from_args(schemes, raw));
  EXPECT_FALSE(ormi::desktop::link_from_args(schemes, sent));
  // Clean text passes through unchanged.
  const std::vector<std::string> clean = {"x", "ormi://channel/\xC3\xA9t\xC3\xA9"};
  EXPECT_EQ(ormi::desktop::handoff_args(clean), clean);
}

// Runs `body` inside a fresh temporary directory and returns to where it was.
class InTempDir {
 public:
  explicit InTempDir(const std::string& name) {
    // With a null buffer getcwd allocates the result itself, so it has to be freed here. If it
    // fails, the root stands in as the place to return to.
    char* old = getcwd(nullptr, 0);
    previous_ = old ? old : "/";
    std::free(old);
    std::string templ = std::string(g_get_tmp_dir()) + "/ormi-cwd-XXXXXX";
    // g_mkdtemp fills in the X characters in place, so templ holds the real path afterwards. On
    // failure base_ stays empty, and the && chain below then stops before it creates or enters a
    // directory.
    base_ = g_mkdtemp(templ.data()) ? templ : std::string();
    dir_ = base_ + "/" + name;
    ok_ = !base_.empty() && mkdir(dir_.c_str(), 0700) == 0 && chdir(dir_.c_str()) == 0;
  }
  ~InTempDir() {
    // Leaving comes before removing. A failure aborts the whole run, since later tests would
    // otherwise run in the wrong directory. The results of rmdir are ignored because a test may
    // have removed the directory already.
    if (chdir(previous_.c_str()) != 0) std::abort();
    rmdir(dir_.c_str());
    rmdir(base_.c_str());
  }
  bool ok() const { return ok_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string previous_, base_, dir_;
  bool ok_ = false;
};

TEST(HandoffCwd, TheDirectoryOrEmptyText) {
  {
    InTempDir here("plain");
    ASSERT_TRUE(here.ok());
    EXPECT_EQ(ormi::desktop::handoff_cwd(), here.dir());
  }
  {
    InTempDir here("gone");
    ASSERT_TRUE(here.ok());
    // Linux lets a process remove its own working directory; it stays there, but the directory no
    // longer has a path to report.
    ASSERT_EQ(rmdir(here.dir().c_str()), 0);
    EXPECT_EQ(ormi::desktop::handoff_cwd(), "");
  }
  {
    // Unlike an argument, a directory that is not UTF-8 is dropped rather than repaired: with
    // U+FFFD put in, the path would name a different directory.
    InTempDir here("bad-\xff-name");
    ASSERT_TRUE(here.ok());
    EXPECT_EQ(ormi::desktop::handoff_cwd(), "");
  }
}

// What the server's handler saw, and on which thread.
struct Recorder {
  struct Call {
    std::vector<std::string> argv;
    std::string cwd;
    std::thread::id thread;
  };
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Call> calls;
  // Number of handler calls running at this moment; handler() uses it to notice two at once.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};

  HandoffServer::Handler handler() {
    // The lambda keeps a pointer to this Recorder, so the tests declare the Recorder before the
    // server and it is destroyed after it.
    return [this](const std::vector<std::string>& argv, const std::string& cwd, const std::string&) {
      // fetch_add returns the value before the addition: a call that runs alone sees 0, while one
      // that enters during another sees 1 and is counted as an overlap.
      if (inside.fetch_add(1) != 0) overlaps++;
      {
        std::lock_guard lk(lock);
        calls.push_back({argv, cwd, std::this_thread::get_id()});
      }
      inside.fetch_sub(1);
      changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lk(lock);
    return calls.size();
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lk(lock);
    // The predicate looks at the total recorded so far, so calls that arrived before the wait
    // count too. The result is false if the timeout passes with fewer than n.
    return changed.wait_for(lk, timeout, [&] { return calls.size() >= n; });
  }
};

class HandoffBus : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests may rely on having a bus
    // address.
    if (bus_.address().empty()) GTEST_SKIP() << bus_.why();
    // The name contains the running test's own name, and the path is derived from it, so a raw
    // call and a server in the same test agree on both.
    name_ = std::string("dev.solvar.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name() +
            ".SingleInstance";
    path_ = ormi::desktop::object_path_for(name_);
  }

  HandoffServer::Started start(Recorder& r) { return HandoffServer::start(bus_.address(), name_, path_, r.handler()); }

  // A raw call on a connection of the test's own; returns the D-Bus error name, or "" on success.
  std::string call(GDBusConnection* conn, const char* iface, const char* method, GVariant* params) {
    GError* error = nullptr;
    // The call takes over a floating params value, so a value built for one call cannot be used
    // for a second. Without a reply type, a successful answer of whatever shape is accepted.
    GVariant* reply = g_dbus_connection_call_sync(conn, name_.c_str(), path_.c_str(), iface, method, params,
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
      return "";
    }
    // A failure without a remote error name, such as a timeout, arose on this side. The "local: "
    // prefix keeps it from matching an expected D-Bus error name.
    shellkit::GCharPtr remote(g_dbus_error_get_remote_error(error));
    std::string out = remote ? remote.get() : std::string("local: ") + error->message;
    g_error_free(error);
    return out;
  }

  ormi::testing::PrivateBus bus_;
  std::string name_;
  std::string path_;
};

GVariant* handoff_params(const std::vector<std::string>& argv, const char* cwd) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& a : argv) g_variant_builder_add(&b, "s", a.c_str());
  // The format reads as "as" followed by "s". g_variant_new ends the builder and copies cwd, so
  // neither needs cleaning up and cwd may be a temporary. The result is floating, ready to be
  // taken over by a call.
  return g_variant_new("(ass)", &b, cwd);
}

TEST_F(HandoffBus, LaterLaunchReachesTheFirstOnItsOwnThread) {
  Recorder r;
  auto first = start(r);
  ASSERT_EQ(first.outcome, Outcome::first);
  ASSERT_TRUE(first.server);
  const std::vector<std::string> argv = {"/usr/bin/ormi-desktop", "ormi://channel/abc"};
  ASSERT_TRUE(ormi::desktop::call_first_instance(bus_.address(), name_, path_, argv, "/home/u"));
  ASSERT_TRUE(r.wait_for(1));
  // The entries are read without the lock, which relies on no other call being under way at this
  // point.
  EXPECT_EQ(r.calls[0].argv, argv);
  EXPECT_EQ(r.calls[0].cwd, "/home/u");
  EXPECT_NE(r.calls[0].thread, std::this_thread::get_id());
  // A working directory that is not UTF-8 travels as "".
  ASSERT_TRUE(ormi::desktop::call_first_instance(bus_.address(), name_, path_, {"x"}, "/tmp/\xff"));
  ASSERT_TRUE(r.wait_for(2));
  EXPECT_EQ(r.calls[1].argv, std::vector<std::string>{"x"});
  EXPECT_EQ(r.calls[1].cwd, "");
}

TEST_F(HandoffBus, SecondServerFindsTheNameTaken) {
  Recorder a, b;
  auto first = start(a);
  ASSERT_EQ(first.outcome, Outcome::first);
  auto second = start(b);
  EXPECT_EQ(second.outcome, Outcome::taken);
  EXPECT_FALSE(second.server);
  // The first one still serves.
  ASSERT_TRUE(ormi::desktop::call_first_instance(bus_.address(), name_, path_, {"p"}, ""));
  EXPECT_TRUE(a.wait_for(1));
  // The losing server must not have received the call in place of the owner.
  EXPECT_EQ(b.count(), 0u);
}

TEST_F(HandoffBus, NoBusOrABadNameMeansUnavailable) {
  Recorder r;
  auto none = HandoffServer::start("unix:path=/nonexistent/ormi-bus-socket", name_, path_, r.handler());
  EXPECT_EQ(none.outcome, Outcome::unavailable);
  EXPECT_FALSE(none.server);
  // A D-Bus name may not have an element that starts with a digit, nor an empty one. The path "/x"
  // is valid, so the name is what makes this start fail.
  auto bad = HandoffServer::start(bus_.address(), "9bad..name", "/x", r.handler());
  EXPECT_EQ(bad.outcome, Outcome::unavailable);
  EXPECT_FALSE(ormi::desktop::call_first_instance("unix:path=/nonexistent/ormi-bus-socket", name_, path_, {"p"}, ""));
  // Nobody owns the name: the call fails, quickly and without a hang.
  EXPECT_FALSE(ormi::desktop::call_first_instance(bus_.address(), name_, path_, {"p"}, "", 2000));
}

TEST_F(HandoffBus, TheNameIsFreeAfterReleaseOrWhenTheOwnerGoes) {
  Recorder a, b, c;
  auto first = start(a);
  ASSERT_EQ(first.outcome, Outcome::first);
  // The first server object stays alive here, so the next start shows that release_name alone
  // gives up the name.
  first.server->release_name();
  auto second = start(b);
  ASSERT_EQ(second.outcome, Outcome::first);
  // Ending the owner without a release frees the name as well.
  second.server.reset();
  auto third = start(c);
  EXPECT_EQ(third.outcome, Outcome::first);
}

TEST_F(HandoffBus, SimultaneousStartsGiveExactlyOneOwner) {
  constexpr int n = 8;
  std::vector<Recorder> recorders(n);
  // Sized up front so that each thread writes to its own element and nothing moves. The results
  // also keep the winning server alive until the test ends; if it were destroyed sooner, a slow
  // thread could find the name free and become first as well.
  std::vector<HandoffServer::Started> results(n);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    // The threads spin until go is set, so that the starts compete instead of following the order
    // of thread creation.
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      results[i] = start(recorders[i]);
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  int first = 0, taken = 0;
  for (auto& r : results) {
    if (r.outcome == Outcome::first) first++;
    if (r.outcome == Outcome::taken) taken++;
  }
  EXPECT_EQ(first, 1);
  // One first and seven taken add up to eight, which also rules out an unavailable outcome.
  EXPECT_EQ(taken, n - 1);
}

TEST_F(HandoffBus, IntrospectionDescribesTheOneMethod) {
  Recorder r;
  auto first = start(r);
  ASSERT_EQ(first.outcome, Outcome::first);
  auto conn = bus_.connect();
  ASSERT_TRUE(conn);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(conn.get(), name_.c_str(), path_.c_str(),
                                                "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
                                                G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  ASSERT_TRUE(reply) << error->message;
  const char* xml = nullptr;
  // The & in the format borrows the text from reply, so reply must be kept until xml is no longer
  // used.
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  ASSERT_TRUE(node) << xml;
  GDBusInterfaceInfo* iface = g_dbus_node_info_lookup_interface(node, "org.SingleInstance.DBus");
  ASSERT_TRUE(iface) << xml;
  // These arrays end with a null pointer: an entry at 0 and null at 1 means exactly one method.
  // The argument checks below work the same way.
  ASSERT_TRUE(iface->methods && iface->methods[0] && !iface->methods[1]);
  GDBusMethodInfo* m = iface->methods[0];
  EXPECT_STREQ(m->name, "ExecuteCallback");
  ASSERT_TRUE(m->in_args && m->in_args[0] && m->in_args[1] && !m->in_args[2]);
  EXPECT_STREQ(m->in_args[0]->name, "argv");
  EXPECT_STREQ(m->in_args[0]->signature, "as");
  EXPECT_STREQ(m->in_args[1]->name, "cwd");
  EXPECT_STREQ(m->in_args[1]->signature, "s");
  // An empty argument list may be a null pointer or an array whose first entry is null.
  EXPECT_TRUE(!m->out_args || !m->out_args[0]);
  g_dbus_node_info_unref(node);
  g_variant_unref(reply);
}

TEST_F(HandoffBus, MalformedAndOversizedCallsAreRefusedWithoutRunningTheHandler) {
  Recorder r;
  auto first = start(r);
  ASSERT_EQ(first.outcome, Outcome::first);
  auto conn = bus_.connect();
  ASSERT_TRUE(conn);
  // One such text is 614400 bytes, below a MiB (1048576); two make 1228800, so it is the sum over
  // the elements that goes past the limit.
  const std::string big(600 * 1024, 'x');
  const char* one[] = {"a", nullptr};
  struct Case {
    const char* what;
    const char* iface;
    const char* method;
    GVariant* params;
    const char* error;
  };
  const Case cases[] = {
      {"one string", "org.SingleInstance.DBus", "ExecuteCallback", g_variant_new("(s)", "x"),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"no arguments", "org.SingleInstance.DBus", "ExecuteCallback", nullptr, "org.freedesktop.DBus.Error.InvalidArgs"},
      {"an extra argument", "org.SingleInstance.DBus", "ExecuteCallback", g_variant_new("(^asss)", one, "b", "c"),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"swapped arguments", "org.SingleInstance.DBus", "ExecuteCallback", g_variant_new("(s^as)", "b", one),
       "org.freedesktop.DBus.Error.InvalidArgs"},
      {"another member", "org.SingleInstance.DBus", "Quit", nullptr, "org.freedesktop.DBus.Error.UnknownMethod"},
      {"4097 elements", "org.SingleInstance.DBus", "ExecuteCallback",
       handoff_params(std::vector<std::string>(4097, "a"), ""), "org.freedesktop.DBus.Error.LimitsExceeded"},
      {"over a MiB", "org.SingleInstance.DBus", "ExecuteCallback", handoff_params({"p", big, big}, ""),
       "org.freedesktop.DBus.Error.LimitsExceeded"},
      {"a MiB of cwd", "org.SingleInstance.DBus", "ExecuteCallback",
       handoff_params({"p"}, std::string(1024 * 1024 + 1, '/').c_str()), "org.freedesktop.DBus.Error.LimitsExceeded"},
  };
  // Each call waits for its answer before the next is sent, and uses up the params of its case.
  for (const auto& c : cases) EXPECT_EQ(call(conn.get(), c.iface, c.method, c.params), c.error) << c.what;
  EXPECT_EQ(r.count(), 0u);
  // The limits themselves are fine.
  EXPECT_EQ(call(conn.get(), "org.SingleInstance.DBus", "ExecuteCallback",
                 handoff_params(std::vector<std::string>(4096, "a"), "")),
            "");
  // There is no wait here, so the test also requires that the handler has recorded the call before
  // the sender gets its answer.
  EXPECT_EQ(r.count(), 1u);
}

TEST_F(HandoffBus, HandlerFailureIsAnsweredAndServingGoesOn) {
  std::atomic<int> calls{0};
  auto first = HandoffServer::start(bus_.address(), name_, path_, [&](const std::vector<std::string>& argv,
                                                                     const std::string&, const std::string&) {
    calls++;
    // One argument makes the handler throw and two do not, so the first call below must report
    // failure and the second must still be served.
    if (argv.size() == 1) throw std::runtime_error("boom");
  });
  ASSERT_EQ(first.outcome, Outcome::first);
  EXPECT_FALSE(ormi::desktop::call_first_instance(bus_.address(), name_, path_, {"p"}, ""));
  EXPECT_TRUE(ormi::desktop::call_first_instance(bus_.address(), name_, path_, {"p", "q"}, ""));
  EXPECT_EQ(calls, 2);
}

TEST_F(HandoffBus, ABurstIsServedOneCallAtATime) {
  Recorder r;
  auto first = start(r);
  ASSERT_EQ(first.outcome, Outcome::first);
  constexpr int connections = 4;
  constexpr int per_connection = 500;
  GMainContext* context = g_main_context_new();
  // Asynchronous D-Bus calls deliver their results to the context that is the thread default when
  // they are made, so this has to come before the calls.
  g_main_context_push_thread_default(context);
  // Plain integers are enough: the callbacks run inside g_main_context_iteration below, on the
  // test's own thread.
  struct Tally {
    int answered = 0;
    int failed = 0;
  } tally;
  std::vector<shellkit::GObjectPtr<GDBusConnection>> conns;
  for (int c = 0; c < connections; ++c) {
    conns.push_back(bus_.connect());
    ASSERT_TRUE(conns.back());
    for (int i = 0; i < per_connection; ++i) {
      g_dbus_connection_call(
          conns.back().get(), name_.c_str(), path_.c_str(), "org.SingleInstance.DBus", "ExecuteCallback",
          handoff_params({"p", "ormi://channel/" + std::to_string(i)}, "/"), nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
          nullptr,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* t = static_cast<Tally*>(data);
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
            if (reply) {
              t->answered++;
              g_variant_unref(reply);
            } else {
              t->failed++;
            }
          },
          &tally);
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (tally.answered + tally.failed < connections * per_connection && std::chrono::steady_clock::now() < deadline) {
    // TRUE blocks until something is ready, so the deadline is checked only between rounds. The 30
    // second limit on each call makes a lost answer end as a failure and wake the loop.
    g_main_context_iteration(context, TRUE);
  }
  conns.clear();
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
  EXPECT_EQ(tally.answered, connections * per_connection);
  EXPECT_EQ(tally.failed, 0);
  EXPECT_EQ(r.count(), std::size_t(connections * per_connection));
  // Four connections sent 2000 calls without waiting for answers, so a server that ran handlers
  // side by side would very likely show overlaps here.
  EXPECT_EQ(r.overlaps, 0);
  // And it still answers promptly afterwards.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(ormi::desktop::call_first_instance(bus_.address(), name_, path_, {"p"}, ""));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
}

}  // namespace
