/*
 * Runs the HTTP client against real loopback servers and checks what arrives on both sides. Each
 * test describes its routes as JSON, starts a server for them, sends a request through get or
 * get_streaming, and then looks at the result, the handlers' records or the server's own request
 * log. The fixture first points the trust store at the test certificate and clears the proxy
 * variables, because the client would otherwise depend on the machine's settings. Failures are
 * compared by message, in full or by prefix where the rest varies.
 */
#include "updates/http_client.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "https_server.hpp"

namespace ormi::updates {
namespace {

using testing::ClosedPort;
using testing::HttpsServer;
using testing::ScopedEnv;
using nlohmann::json;

// substr shortens its count to what is there, so a text shorter than the prefix compares unequal
// and does not throw.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

class HttpClient : public ::testing::Test {
 protected:
  // Trust only the build's throwaway CA, and keep any proxy settings of the
  // surrounding environment away from loopback traffic.
  ScopedEnv cert_file_{"SSL_CERT_FILE", testing::trusted_cert().c_str()};
  // A null value unsets the variable for the length of the test; the old value comes back when the
  // fixture is destroyed.
  ScopedEnv https_proxy_{"https_proxy", nullptr};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", nullptr};
  ScopedEnv all_proxy_{"all_proxy", nullptr};
  ScopedEnv all_proxy_upper_{"ALL_PROXY", nullptr};
  ScopedEnv http_proxy_{"http_proxy", nullptr};

  static HttpRequest request(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    // Keeps a stuck transfer from hanging the test run. Tests about timeouts and cancellation set
    // their own value.
    r.timeout_ms = 20000;
    return r;
  }
};

TEST_F(HttpClient, ReadsStatusHeadersAndBodyWithTheCanonicalReason) {
  // The server sends "Nope" as its reason, yet the result must say "Not Found": the phrase is
  // derived from the status code, not from the wire.
  HttpsServer server(json{{"/missing",
                           {{"status", 404}, {"reason", "Nope"}, {"headers", {{"X-Test", "a b"}}}, {"body", "not here"}}}});
  auto r = get(request(server.url("/missing")));
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(r->head.status, 404);
  EXPECT_EQ(r->head.reason, "Not Found");
  EXPECT_EQ(find_header(r->head.headers, "x-test"), std::optional<std::string_view>("a b"));
  // The body "not here" is 8 bytes long.
  EXPECT_EQ(find_header(r->head.headers, "content-length"), std::optional<std::string_view>("8"));
  EXPECT_EQ(r->body, "not here");
}

TEST_F(HttpClient, SendsHeadersAsGivenWithTheProductToken) {
  HttpsServer server(json{{"/h", {{"body", "ok"}}}});
  HttpRequest req = request(server.url("/h"));
  // X-A appears twice to show that repeated names are sent as separate headers in order, and
  // X-Empty that an empty value is still sent.
  req.headers = {{"X-A", "1"}, {"X-B", "two words"}, {"X-A", "3"}, {"X-Empty", ""}};
  ASSERT_TRUE(get(req).has_value());
  // A User-Agent given by the caller takes the place of the default one; the log below must show a
  // single value.
  req.headers.push_back({"User-Agent", "custom/1"});
  ASSERT_TRUE(get(req).has_value());

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].values("X-A"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(seen[0].values("X-B"), (std::vector<std::string>{"two words"}));
  EXPECT_EQ(seen[0].values("X-Empty"), (std::vector<std::string>{""}));
  EXPECT_EQ(seen[0].values("User-Agent"), (std::vector<std::string>{default_user_agent()}));
  EXPECT_EQ(seen[1].values("User-Agent"), (std::vector<std::string>{"custom/1"}));
  // Bodies are passed through undecoded, so nothing asks for compression.
  EXPECT_TRUE(seen[0].values("Accept-Encoding").empty());
}

TEST_F(HttpClient, RefusesInvalidHeadersBeforeConnecting) {
  // Nothing accepts connections on this port, so an attempt to connect would give a connection
  // error. Getting the header error instead proves that the check comes first.
  ClosedPort port;
  HttpRequest req = request("https://127.0.0.1:" + std::to_string(port.port()) + "/");
  req.headers = {{"X-Ok", "1"}, {"Bad Name", "1"}};
  EXPECT_EQ(get(req).message(), "invalid HTTP header name");
  req.headers = {{"X-Injected", "1\r\nX-Other: 2"}};
  EXPECT_EQ(get(req).message(), "failed to parse header value");
}

TEST_F(HttpClient, StreamsTheBodyAfterTheHead) {
  // 327803 bytes, enough for many chunks and not a multiple of 65536, so the last piece is a
  // partial one.
  const int size = 5 * 65536 + 123;
  // A null content_length makes the server send the body chunked, as the last check of this test
  // confirms.
  HttpsServer server(json{{"/big", {{"repeat", {{"byte", "z"}, {"count", size}}}, {"content_length", nullptr}}}});
  std::vector<std::string> events;
  std::size_t bytes = 0;
  bool only_z = true;
  StreamHandlers handlers;
  handlers.on_head = [&](const HttpHead& head) {
    events.push_back("head " + std::to_string(head.status) + " " + head.reason);
    return true;
  };
  handlers.on_chunk = [&](std::string_view chunk) {
    // Successive chunks collapse into one entry, so the expected list does not depend on how the
    // body is split. Calling back() needs an earlier entry, which on_head supplies by running
    // first.
    if (events.back() != "chunk") events.push_back("chunk");
    bytes += chunk.size();
    only_z = only_z && chunk.find_first_not_of('z') == std::string_view::npos;
    return true;
  };
  auto r = get_streaming(request(server.url("/big")), handlers);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(events, (std::vector<std::string>{"head 200 OK", "chunk"}));
  EXPECT_EQ(bytes, static_cast<std::size_t>(size));
  EXPECT_TRUE(only_z);
  EXPECT_EQ(find_header(r->head.headers, "transfer-encoding"), std::optional<std::string_view>("chunked"));
}

TEST_F(HttpClient, HandlersCanStopTheTransfer) {
  HttpsServer server(json{{"/endless", {{"trickle", true}}}, {"/empty", {{"status", 204}}}});
  int chunks = 0;
  // The comma expression counts the chunk and then answers true. The counter must stay at 0,
  // because refusing the head means that no body is handed over.
  StreamHandlers stop_at_head{[](const HttpHead&) { return false; }, [&](std::string_view) { return ++chunks, true; }};
  auto r = get_streaming(request(server.url("/endless")), stop_at_head);
  ASSERT_TRUE(r.has_value()) << r.message();
  // Stopping from a handler is no error: the result has a value and only `complete` tells that the
  // body was cut short.
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(chunks, 0);

  // Answers true for chunks one and two and false for the third, so the count ends at 3. It starts
  // from the 0 left by the transfer above. The head handler may be null.
  StreamHandlers stop_after_three{nullptr, [&](std::string_view) { return ++chunks < 3; }};
  r = get_streaming(request(server.url("/endless")), stop_after_three);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_FALSE(r->complete);
  EXPECT_EQ(chunks, 3);

  // A response without a body still hands over its head.
  std::optional<long> status;
  // Stores the status and answers true. The optional stays empty if the handler never runs, which
  // the comparison below would catch.
  StreamHandlers record{[&](const HttpHead& h) { return status = h.status, true; }, nullptr};
  r = get_streaming(request(server.url("/empty")), record);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_TRUE(r->complete);
  EXPECT_EQ(status, 204);
}

TEST_F(HttpClient, BodyLimit) {
  HttpsServer server(json{{"/declared", {{"repeat", {{"count", 5000}}}}},
                          {"/chunked", {{"repeat", {{"count", 5000}}}, {"content_length", nullptr}}},
                          {"/lying", {{"body", "tiny"}, {"content_length", 20000000000LL}}},
                          {"/exact", {{"repeat", {{"count", 1000}}}, {"content_length", nullptr}}}});
  // The limit holds both for a body with a declared length and for a chunked one whose size shows
  // only as it arrives.
  for (const char* path : {"/declared", "/chunked"}) {
    auto r = get(request(server.url(path)), 1000);
    ASSERT_FALSE(r.has_value()) << path;
    EXPECT_EQ(r.message(), "response body exceeds the limit of 1000 bytes");
  }
  // Without an argument the limit is 16777216 bytes, or 16 MiB. Only 4 bytes are in the body, so
  // the refusal has to come from the declared length of 20000000000.
  auto r = get(request(server.url("/lying")));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.message(), "response body exceeds the limit of 16777216 bytes");
  // A body of exactly the limit is still accepted.
  r = get(request(server.url("/exact")), 1000);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(r->body.size(), 1000u);
}

TEST_F(HttpClient, FollowsRedirectsOnlyToHttps) {
  HttpsServer server(json{
      {"/old", {{"status", 301}, {"headers", {{"Location", "/new"}, {"X-From", "old"}}}, {"body", "old body"}}},
      {"/new", {{"headers", {{"X-From", "new"}}}, {"body", "moved"}}},
      {"/to-http", {{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:{port}/new"}}}}},
      {"/loop", {{"status", 302}, {"headers", {{"Location", "/loop"}}}}},
      {"/no-location", {{"status", 302}, {"body", "stay"}}},
  });
  // The relative Location is resolved against the first URL, and the caller sees only the final
  // answer.
  auto r = get(request(server.url("/old")));
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "moved");
  // The head is the final response's alone.
  EXPECT_EQ(find_header(r->head.headers, "x-from"), std::optional<std::string_view>("new"));

  // A redirect to plain HTTP is an error, not a result holding the 302, and the target is never
  // asked.
  r = get(request(server.url("/to-http")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "Unsupported protocol")) << r.message();

  r = get(request(server.url("/loop")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "Number of redirects hit maximum amount")) << r.message();
  // The log covers every transfer so far: 2 requests for /old and /new, 1 for /to-http, and 11 for
  // /loop, which is the first one plus ten followed redirects.
  EXPECT_EQ(server.requests().size(), 2u + 1u + (1u + 10u));

  // With no Location there is nowhere to go, so the 302 itself is returned as an ordinary
  // response.
  r = get(request(server.url("/no-location")));
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(r->head.status, 302);
  EXPECT_EQ(r->head.reason, "Found");
}

TEST_F(HttpClient, VerifiesThePeerAgainstTheConfiguredTrustStore) {
  // This server presents a certificate that the fixture's trust store does not contain.
  HttpsServer stranger(json{{"/", {{"body", "hi"}}}}, HttpsServer::Certificate::untrusted);
  auto r = get(request(stranger.url("/")));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "SSL peer certificate or SSH remote key was not OK: SSL certificate problem"))
      << r.message();

  // The store is read per request: trusting that certificate makes it pass.
  ScopedEnv trust("SSL_CERT_FILE", (testing::tls_dir() / "untrusted-cert.pem").c_str());
  // The local override is destroyed before the fixture's own, so the variable is restored in the
  // right order.
  r = get(request(stranger.url("/")));
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(r->body, "hi");
}

TEST_F(HttpClient, VerifiesTheHostName) {
  // The test proxy delivers any host name to the loopback server, whose
  // certificate names only 127.0.0.1 and localhost.
  HttpsServer server(json{{"/", {{"body", "hi"}}}});
  HttpsServer proxy = HttpsServer::proxy();
  // The name need not resolve here: the client hands it to the proxy in the CONNECT request.
  HttpRequest req = request("https://updates.ormi.test:" + std::to_string(server.port()) + "/");
  req.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto r = get(req);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "SSL peer certificate or SSH remote key was not OK: ")) << r.message();
  EXPECT_NE(r.message().find("updates.ormi.test"), std::string::npos) << r.message();
  // The handshake fails before any HTTP is sent, so the server has no request to log.
  EXPECT_TRUE(server.requests().empty());

  // Same proxy and server, but a name the certificate does cover, which shows that the failure
  // above was about the name alone.
  req.url = "https://localhost:" + std::to_string(server.port()) + "/";
  r = get(req);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(r->body, "hi");
}

TEST_F(HttpClient, ConnectionFailure) {
  ClosedPort port;
  auto r = get(request("https://127.0.0.1:" + std::to_string(port.port()) + "/"));
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the port number and what follows it differ from run to
  // run.
  EXPECT_TRUE(starts_with(r.message(), "Couldn't connect to server: Failed to connect to 127.0.0.1 port"))
      << r.message();
}

TEST_F(HttpClient, TimeoutEndsAnEndlessBody) {
  HttpsServer server(json{{"/endless", {{"trickle", true}}}});
  HttpRequest req = request(server.url("/endless"));
  req.timeout_ms = 2000;  // room for the TLS handshake on a loaded machine, and bytes after it
  std::size_t bytes = 0;
  // Adds up the bytes received and always continues, so that only the timeout can end this
  // transfer.
  auto r = get_streaming(req, {nullptr, [&](std::string_view c) { return bytes += c.size(), true; }});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(starts_with(r.message(), "Timeout was reached")) << r.message();
  // Running out of time is an error even though part of the body was already handed over.
  EXPECT_GT(bytes, 0u);
}

TEST_F(HttpClient, CancellationFromAnotherThread) {
  HttpsServer server(json{{"/endless", {{"trickle", true}}}});
  std::atomic<bool> cancel{false};
  HttpRequest req = request(server.url("/endless"));
  // With no timeout left, only the cancel flag can end the endless body.
  req.timeout_ms.reset();
  req.cancel = &cancel;

  std::mutex m;
  std::condition_variable cv;
  bool first_chunk = false;
  // Waits for the first chunk before raising the flag, so the cancellation hits a transfer in
  // progress and not the check made at the start.
  std::thread canceller([&] {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return first_chunk; });
    cancel = true;
  });
  auto r = get_streaming(req, {nullptr, [&](std::string_view) {
                                 {
                                   // The inner scope releases the mutex before the notification,
                                   // so the woken thread can take it at once.
                                   std::lock_guard lock(m);
                                   first_chunk = true;
                                 }
                                 cv.notify_one();
                                 return true;
                               }});
  // Joined before the first assertion: a failed ASSERT returns from the test, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.message(), "request cancelled");

  // A flag already set refuses to start.
  EXPECT_EQ(get(req).message(), "request cancelled");
}

TEST_F(HttpClient, TunnelsThroughTheGivenProxy) {
  HttpsServer server(json{{"/via", {{"body", "proxied"}}}});
  HttpsServer proxy = HttpsServer::proxy();
  HttpRequest req = request(server.url("/via"));
  req.proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  auto r = get(req);
  ASSERT_TRUE(r.has_value()) << r.message();
  EXPECT_EQ(r->body, "proxied");
  // The proxy keeps its own log, separate from the server's, which makes it possible to tell what
  // each of them saw.
  auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  // The proxy learns the host and port but not the path /via.
  EXPECT_EQ(tunnels[0].target, "127.0.0.1:" + std::to_string(server.port()));
  // The proxy only saw the tunnel; the request itself went to the server.
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].values("User-Agent"), (std::vector<std::string>{default_user_agent()}));
}

}  // namespace
}  // namespace ormi::updates
