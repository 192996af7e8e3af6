/*
 * Checks the text-level helpers behind an update request: filling variables into an endpoint
 * template, naming targets, parsing URLs, and validating, editing and reading header lists. The
 * tests call these functions directly and compare the returned text or error message, so no server
 * or connection takes part. Most of them loop over a local table of inputs and expected results
 * and print the input when a case fails. Several expectations depend on each other, since
 * substitution runs in a fixed order and applies the version encoding that is also tested alone.
 */
#include "updates/endpoint.hpp"

#include <gtest/gtest.h>

#include "ormi/build_settings.hpp"
#include "updates/http_client.hpp"

namespace ormi::updates {
namespace {

// A variable counts in two spellings, {{name}} and the same with upper-case percent-encoded
// braces. Repeated and mixed spellings in one URL are all filled, while unknown names and single
// braces pass through untouched.
TEST(Endpoint, SubstitutesBothFormsOfEveryVariable) {
  // The order is current version, target, arch, bundle type; all four are strings, so swapping two
  // would still compile.
  EndpointValues values{"0.2.9", "linux", "x86_64", "appimage"};
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : std::initializer_list<Case>{
           {"https://h/api/desktop/latest?target={{target}}&arch={{arch}}&current={{current_version}}",
            "https://h/api/desktop/latest?target=linux&arch=x86_64&current=0.2.9"},
           {"https://h/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D/%7B%7Bbundle_type%7D%7D",
            "https://h/linux/x86_64/0.2.9/appimage"},
           {"https://h/{{bundle_type}}?a={{arch}}&b={{arch}}", "https://h/appimage?a=x86_64&b=x86_64"},
           {"https://h/%7B%7Btarget%7D%7D?t={{target}}", "https://h/linux?t=linux"},
           {"https://h/{{unknown}}/{target}", "https://h/{{unknown}}/{target}"},
           // Lower-case hex is not how a serializer writes braces; left alone.
           {"https://h/%7b%7btarget%7d%7d", "https://h/%7b%7btarget%7d%7d"},
       }) {
    EXPECT_EQ(substitute_endpoint(c.in, values), c.out) << c.in;
  }
}

TEST(Endpoint, FormsAreReplacedOneAfterAnotherOverTheWholeText) {
  // Each form is replaced in the text as the previous forms left it, so a
  // target spelled like a later variable is replaced again.
  EndpointValues values{"1.0.0", "{{arch}}", "x86_64", "deb"};
  // The target pass writes {{arch}} into the text and the later arch pass turns that into x86_64.
  EXPECT_EQ(substitute_endpoint("https://h/?t={{target}}", values), "https://h/?t=x86_64");
  values.target = "{{current_version}}";
  // The version pass is already over when the target is filled in, so this text survives. Together
  // the two checks fix the order: version, then target, then arch.
  EXPECT_EQ(substitute_endpoint("https://h/?t={{target}}", values), "https://h/?t={{current_version}}");
}

TEST(Endpoint, EncodesTheCurrentVersion) {
  struct Case {
    std::string in;
    const char* out;
  };
  // Plus signs, control bytes and bytes above 0x7f are escaped one byte at a time, so the two
  // UTF-8 bytes c3 a4 become %C3%A4. Space, ampersand and equals sign stay as they are.
  for (const Case& c : std::vector<Case>{{"0.2.9", "0.2.9"},
                                         {"1.0.0-rc.1+build.5", "1.0.0-rc.1%2Bbuild.5"},
                                         {std::string("1\x01\x1f\x7f", 4), "1%01%1F%7F"},
                                         {"1.0.0+b\xc3\xa4", "1.0.0%2Bb%C3%A4"},
                                         {"a b&c=d", "a b&c=d"}}) {
    EXPECT_EQ(encode_version_for_url(c.in), c.out);
  }
  // Substitution encodes the version itself, so the caller passes it raw; encoding it beforehand
  // would be the caller's mistake. A bare plus in a query is commonly read as a space, which would
  // change the version.
  EndpointValues values{"1.0.0+x", "linux", "x86_64", "appimage"};
  EXPECT_EQ(substitute_endpoint("https://h/?c={{current_version}}", values), "https://h/?c=1.0.0%2Bx");
}

// Names run from the most specific to the most general, so a lookup in list order prefers the
// entry for the exact package kind.
TEST(Endpoint, TargetNames) {
  EXPECT_EQ(target_names(std::nullopt, "linux", "x86_64", "appimage"),
            (std::vector<std::string>{"linux-x86_64-appimage", "linux-x86_64"}));
  EXPECT_EQ(target_names(std::nullopt, "linux", "aarch64", "deb"),
            (std::vector<std::string>{"linux-aarch64-deb", "linux-aarch64"}));
  EXPECT_EQ(target_names(std::nullopt, "linux", "x86_64", "rpm"),
            (std::vector<std::string>{"linux-x86_64-rpm", "linux-x86_64"}));
  // An unknown package kind adds no suffixed name; only the general one remains.
  EXPECT_EQ(target_names(std::nullopt, "linux", "x86_64", "unknown"), (std::vector<std::string>{"linux-x86_64"}));
  // An explicit target replaces the whole list, with no fallback to the system's own names.
  EXPECT_EQ(target_names(std::string("beta-channel"), "linux", "x86_64", "appimage"),
            (std::vector<std::string>{"beta-channel"}));
}

TEST(Endpoint, BuildValues) {
  // Holds on Linux only; a build for another system has to change this expectation.
  EXPECT_EQ(os_name(), "linux");
  EXPECT_EQ(package_kind(), ormi::build::package_kind);
#if defined(__x86_64__)
  EXPECT_EQ(arch_name(), "x86_64");
#endif
  EXPECT_EQ(installer_name("appimage"), std::optional<std::string_view>("appimage"));
  // No installer name for an unknown kind agrees with target_names leaving out the suffix for it.
  EXPECT_EQ(installer_name("unknown"), std::nullopt);
}

TEST(Endpoint, ParsesAbsoluteUrls) {
  struct Case {
    const char* in;
    const char* href;
    const char* scheme;
  };
  // The parsed form is normalised: scheme and host in lower case, the default port 443 dropped, an
  // empty path turned into a slash, outer whitespace trimmed and an inner space written as %20.
  // The socks5 URL gets no slash, because that rule is for schemes such as http and https.
  for (Case c : std::initializer_list<Case>{
           {"https://Example.TEST/api/latest?target=linux", "https://example.test/api/latest?target=linux", "https"},
           {"HTTPS://h:443/x", "https://h/x", "https"},
           {"https://h:8443", "https://h:8443/", "https"},
           {"http://127.0.0.1:3128", "http://127.0.0.1:3128/", "http"},
           {"  https://h/a b\t\n ", "https://h/a%20b", "https"},
           {"socks5://proxy.local:1080", "socks5://proxy.local:1080", "socks5"},
       }) {
    auto u = parse_url(c.in);
    // Must stop the test on failure, since the next lines read through the result.
    ASSERT_TRUE(u.has_value()) << c.in << ": " << u.message();
    EXPECT_EQ(u->href, c.href);
    EXPECT_EQ(u->scheme, c.scheme);
  }
  // Among the refused inputs are a port above 65535, a port with a letter in it, a space in the
  // host and a scheme that begins with a digit.
  for (const char* bad : {"", "/relative/path", "example.test/latest", "https://", "https://h:99999/", "https://h:8x/",
                          "https://ex ample.test/", "1http://h/"}) {
    auto u = parse_url(bad);
    EXPECT_FALSE(u.has_value()) << bad;
  }
  EXPECT_EQ(parse_url("not a url").message(), "relative URL without a base");
}

TEST(HttpHeaders, Validation) {
  // The name uses the punctuation allowed in an HTTP token; the value shows that tabs and spaces
  // are accepted inside it.
  EXPECT_TRUE(validate_header("X-Token_1.~!#$%&'*+^`|", "Bearer abc\tdef ~").has_value());
  EXPECT_TRUE(validate_header("X-Empty", "").has_value());
  for (const char* name : {"", "X Token", "X:Token", "X\r\nInjected", "X(1)", "X/1", "Ä"}) {
    auto s = validate_header(name, "v");
    ASSERT_FALSE(s.has_value()) << name;
    EXPECT_EQ(s.message(), "invalid HTTP header name");
  }
  // The last value passes its length of 3, because a plain literal would end at the NUL byte and
  // test only "a".
  for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("\x7f"),
                            std::string("caf\xc3\xa9"), std::string("a\0b", 3)}) {
    auto s = validate_header("X-Value", value);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.message(), "failed to parse header value");
  }
}

// The first match keeps its place and its original spelling and takes the new value; later matches
// are removed, so one header of that name remains.
TEST(HttpHeaders, SetReplacesCaseInsensitivelyInPlace) {
  Headers h;
  set_header(h, "X-A", "1");
  set_header(h, "X-B", "2");
  set_header(h, "x-a", "3");
  EXPECT_EQ(h, (Headers{{"X-A", "3"}, {"X-B", "2"}}));
  Headers repeated{{"Accept", "a"}, {"X", "1"}, {"accept", "b"}};
  set_header(repeated, "ACCEPT", "c");
  EXPECT_EQ(repeated, (Headers{{"Accept", "c"}, {"X", "1"}}));
  EXPECT_EQ(find_header(repeated, "aCCept"), std::optional<std::string_view>("c"));
  EXPECT_EQ(find_header(repeated, "missing"), std::nullopt);
}

TEST(HttpHeaders, ContentLength) {
  struct Case {
    const char* value;
    std::optional<std::uint64_t> length;
  };
  // Digits with an optional leading plus are accepted. The largest 64-bit value passes, and one
  // more gives no length instead of wrapping round to 0.
  for (Case c : std::initializer_list<Case>{{"0", 0},
                                            {"1234", 1234},
                                            {"+17", 17},
                                            {"18446744073709551615", UINT64_MAX},
                                            {"18446744073709551616", std::nullopt},
                                            {"", std::nullopt},
                                            {"+", std::nullopt},
                                            {"-1", std::nullopt},
                                            {"12a", std::nullopt},
                                            {"1 2", std::nullopt},
                                            {"0x10", std::nullopt}}) {
    EXPECT_EQ(content_length({{"Content-Length", c.value}}), c.length) << '"' << c.value << '"';
  }
  EXPECT_EQ(content_length({{"content-LENGTH", "5"}}), std::optional<std::uint64_t>(5));
  EXPECT_EQ(content_length({}), std::nullopt);
}

TEST(HttpHeaders, ReasonPhrasesAndUserAgent) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  // A code without a known phrase gives an empty string, not an error.
  EXPECT_EQ(reason_phrase(299), "");
  EXPECT_EQ(default_user_agent(), "ormi-updater/" + std::string(ormi::build::version));
}

}  // namespace
}  // namespace ormi::updates
