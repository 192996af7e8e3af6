// Table-driven cases for the URL parser, worked out from the URL Standard's
// algorithms: one table per group of parser states or components.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/url/url.hpp"

namespace {

using namespace std::string_view_literals;
namespace url = shellkit::url;

struct HrefCase {
  std::string_view input;
  const char* base;  // nullptr: no base
  const char* href;  // nullptr: parsing fails
};

std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F) {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<url::Url> parse_with(std::string_view input, const char* base) {
  if (!base) return url::parse(input);
  auto b = url::parse(base);
  if (!b) return std::nullopt;
  return url::parse(input, &*b);
}

void check(const std::vector<HrefCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + printable(c.input) + "\" base " + (c.base ? c.base : "(none)"));
    auto parsed = parse_with(c.input, c.base);
    if (!c.href) {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << parsed->href();
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->href(), c.href);
    // The serialization is a fixed point of the parser.
    auto again = url::parse(parsed->href());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->href(), c.href);
  }
}

TEST(UrlInput, StrippingAndScalarValues) {
  check({
      {"\t\nhttp://ex\tam\nple.com/\r", nullptr, "http://example.com/"},
      {"  http://example.com/  ", nullptr, "http://example.com/"},
      {"\x01\x1f http://example.com/x \x00"sv, nullptr, "http://example.com/x"},
      {"http://example.com/a b", nullptr, "http://example.com/a%20b"},
      {"http://x/a\0b"sv, nullptr, "http://x/a%00b"},
      {"http://x/a\x7f", nullptr, "http://x/a%7F"},
      // Invalid UTF-8 decodes to U+FFFD, one per maximal invalid subpart.
      {"http://x/\xff", nullptr, "http://x/%EF%BF%BD"},
      {"http://x/\xe2\x82", nullptr, "http://x/%EF%BF%BD"},
      {"http://x/\xe2\x82z", nullptr, "http://x/%EF%BF%BDz"},
      {"http://x/\xed\xa0\x80", nullptr, "http://x/%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://x/\xc0\xaf", nullptr, "http://x/%EF%BF%BD%EF%BF%BD"},
      {"http://x/\xf0\x9f\x98" "a", nullptr, "http://x/%EF%BF%BDa"},
      {"http://x/\xf4\x90\x80\x80", nullptr, "http://x/%EF%BF%BD%EF%BF%BD%EF%BF%BD%EF%BF%BD"},
      {"http://x/\xf0\x9f\x98\x80", nullptr, "http://x/%F0%9F%98%80"},
      {"http://x/?\x80#\xbf", nullptr, "http://x/?%EF%BF%BD#%EF%BF%BD"},
      {"http://\xff/", nullptr, nullptr},
      {"", nullptr, nullptr},
      {" \t\n", nullptr, nullptr},
      {"", "http://a/b?q#f", "http://a/b?q"},
  });
}

TEST(UrlParser, SchemeStartAndScheme) {
  check({
      {"HTTP://EXAMPLE.COM/", nullptr, "http://example.com/"},
      {"a+b-c.d:x", nullptr, "a+b-c.d:x"},
      {"A1:x", nullptr, "a1:x"},
      {"1http://x", nullptr, nullptr},
      {"1http://x", "http://a/b/", "http://a/b/1http://x"},
      {"ht tp://x", nullptr, nullptr},
      {"ht tp://x", "http://a/", "http://a/ht%20tp://x"},
      {":foo", "http://a/b", "http://a/:foo"},
      {"+a:b", nullptr, nullptr},
      {"javascript:alert(1)", nullptr, "javascript:alert(1)"},
      {"mailto:User@Example.COM", nullptr, "mailto:User@Example.COM"},
      {"ormi:channel/abc", nullptr, "ormi:channel/abc"},
  });
}

TEST(UrlParser, NoSchemeAgainstBases) {
  check({
      {"x", nullptr, nullptr},
      {"#f", "about:blank", "about:blank#f"},
      {"#", "sc:a?q#old", "sc:a?q#"},
      {"x", "about:blank", nullptr},
      {"x#y", "about:blank", nullptr},
      {"?q", "mailto:x", nullptr},
      {"//host/x#y", "sc:opaque", nullptr},
      {"#", "http://a/b?q#f", "http://a/b?q#"},
      {"?", "http://a/b?q#f", "http://a/b?"},
      {"x", "file:///a/b", "file:///a/x"},
  });
}

TEST(UrlParser, SpecialRelativeOrAuthorityAndSlashes) {
  check({
      {"http://a/x", "http://b/y", "http://a/x"},
      {"http:/a", "http://b/y", "http://b/a"},
      {"http:a", "http://b/y/z", "http://b/y/a"},
      {"http:a", nullptr, "http://a/"},
      {"https:a", "http://b/", "https://a/"},
      {"http:\\\\a\\b", nullptr, "http://a/b"},
      {"http:///////x", nullptr, "http://x/"},
      {"http:\\/\\x", nullptr, "http://x/"},
      {"https:x", nullptr, "https://x/"},
      {"ws:/\\x/y", nullptr, "ws://x/y"},
  });
}

TEST(UrlParser, PathOrAuthority) {
  check({
      {"foo://h/p", nullptr, "foo://h/p"},
      {"foo:/p", nullptr, "foo:/p"},
      {"foo:///p", nullptr, "foo:///p"},
      {"foo://", nullptr, "foo://"},
      {"foo:/", nullptr, "foo:/"},
      {"foo:", nullptr, "foo:"},
  });
}

TEST(UrlParser, RelativeReferences) {
  // The reference resolution examples of RFC 3986, as the Standard resolves them.
  const char* base = "http://a/b/c/d;p?q";
  check({
      {"g:h", base, "g:h"},
      {"g", base, "http://a/b/c/g"},
      {"./g", base, "http://a/b/c/g"},
      {"g/", base, "http://a/b/c/g/"},
      {"/g", base, "http://a/g"},
      {"//g", base, "http://g/"},
      {"?y", base, "http://a/b/c/d;p?y"},
      {"g?y", base, "http://a/b/c/g?y"},
      {"#s", base, "http://a/b/c/d;p?q#s"},
      {"g#s", base, "http://a/b/c/g#s"},
      {"g?y#s", base, "http://a/b/c/g?y#s"},
      {";x", base, "http://a/b/c/;x"},
      {"g;x?y#s", base, "http://a/b/c/g;x?y#s"},
      {"", base, "http://a/b/c/d;p?q"},
      {".", base, "http://a/b/c/"},
      {"./", base, "http://a/b/c/"},
      {"..", base, "http://a/b/"},
      {"../", base, "http://a/b/"},
      {"../g", base, "http://a/b/g"},
      {"../..", base, "http://a/"},
      {"../../g", base, "http://a/g"},
      {"../../../g", base, "http://a/g"},
      {"/./g", base, "http://a/g"},
      {"/../g", base, "http://a/g"},
      {"g.", base, "http://a/b/c/g."},
      {".g", base, "http://a/b/c/.g"},
      {"g..", base, "http://a/b/c/g.."},
      {"..g", base, "http://a/b/c/..g"},
      {"./../g", base, "http://a/b/g"},
      {"./g/.", base, "http://a/b/c/g/"},
      {"g/./h", base, "http://a/b/c/g/h"},
      {"g/../h", base, "http://a/b/c/h"},
      {"g;x=1/./y", base, "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", base, "http://a/b/c/y"},
      {"http:g", base, "http://a/b/c/g"},
      {"\\x", "http://a/b", "http://a/x"},
      {"\\x", "foo://a/b", "foo://a/\\x"},
      {"//h/x", "foo://a/b", "foo://h/x"},
      {"/\\h", "http://a/", "http://h/"},
      {"/\\h", "foo://a/", "foo://a/\\h"},
      {"x", "https://u:p@h:81/a/b?q#f", "https://u:p@h:81/a/x"},
      {"//u@h2", "https://u:p@h:81/a", "https://u@h2/"},
  });
}

TEST(UrlParser, Authority) {
  check({
      {"http://user:pass@h/", nullptr, "http://user:pass@h/"},
      {"http://user@h", nullptr, "http://user@h/"},
      {"http://:pass@h", nullptr, "http://:pass@h/"},
      {"http://:@h/", nullptr, "http://h/"},
      {"http://user:@h/", nullptr, "http://user@h/"},
      {"http://@h/", nullptr, "http://h/"},
      {"http://a@b@h/", nullptr, "http://a%40b@h/"},
      {"http://a:b@c:d@h/", nullptr, "http://a:b%40c%3Ad@h/"},
      {"http://\xc3\xbc:\xc3\x9f@h/", nullptr, "http://%C3%BC:%C3%9F@h/"},
      {"http://a b:c\"d;=[]^|@h/", nullptr, "http://a%20b:c%22d%3B%3D%5B%5D%5E%7C@h/"},
      {"http://a`{}<>!$&'()*+,~@h/", nullptr, "http://a%60%7B%7D%3C%3E!$&'()*+,~@h/"},
      {"http://user@/", nullptr, nullptr},
      {"http://user@", nullptr, nullptr},
      {"foo://user@", nullptr, nullptr},
      {"foo://user@/x", nullptr, nullptr},
      {"http://a/b@c", nullptr, "http://a/b@c"},
      {"http://a?b@c", nullptr, "http://a/?b@c"},
      {"http://a#b@c", nullptr, "http://a/#b@c"},
      {"http://a\\b@c", nullptr, "http://a/b@c"},
      {"foo://a\\b@c", nullptr, "foo://a%5Cb@c"},
      {"http://u:p@h:99/", nullptr, "http://u:p@h:99/"},
  });
}

TEST(UrlParser, DomainHosts) {
  check({
      {"http://ExAmPle.CoM", nullptr, "http://example.com/"},
      {"http://exa mple.com", nullptr, nullptr},
      {"http://a<b", nullptr, nullptr},
      {"http://a^b", nullptr, nullptr},
      {"http://a|b", nullptr, nullptr},
      {"http://a%b", nullptr, nullptr},
      {"http://a%20b", nullptr, nullptr},
      {"http://a\x01" "b", nullptr, nullptr},
      {"http://a\x7f" "b", nullptr, nullptr},
      {"http://%00", nullptr, nullptr},
      {"http://%zz", nullptr, nullptr},
      {"http://%41.com", nullptr, "http://a.com/"},
      {"http://a%2Eb", nullptr, "http://a.b/"},
      {"http://a%C3%BC", nullptr, "http://xn--a-eha/"},
      {"http://%C3%BC.com", nullptr, "http://xn--tda.com/"},
      {"http://%ff.com", nullptr, nullptr},
      {"http://\xc3\xbc.com", nullptr, "http://xn--tda.com/"},
      {"http://\xc3\x9c" "BER.com", nullptr, "http://xn--ber-goa.com/"},
      {"http://fa\xc3\x9f.de", nullptr, "http://xn--fa-hia.de/"},
      {"http://\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85.com", nullptr,
       "http://example.com/"},
      {"http://\xc3\xbc\xe3\x80\x82" "com", nullptr, "http://xn--tda.com/"},
      {"http://exa\xc2\xad" "mple.com", nullptr, "http://example.com/"},
      {"http://a\xe2\x80\x8c" "b.com", nullptr, nullptr},
      {"http://\xef\xbf\xbd.com", nullptr, nullptr},
      {"http://xn--tda.com", nullptr, "http://xn--tda.com/"},
      {"http://XN--TDA.COM", nullptr, "http://xn--tda.com/"},
      {"http://xn--", nullptr, nullptr},
      {"http://xn--a.com", nullptr, nullptr},
      // UTS #46 as the Standard applies it: symbols map, hyphens are not
      // checked, A-labels must decode to a valid non-ASCII label, and the
      // Bidi rule holds in domains with right-to-left characters.
      {"http://\xe2\x98\x83.com", nullptr, "http://xn--n3h.com/"},
      {"http://\xc3\xbc-.com", nullptr, "http://xn----dha.com/"},
      {"http://xn--tda-.com", nullptr, nullptr},
      {"http://xn--xn--tda", nullptr, nullptr},
      {"http://1.\xd9\x8a", nullptr, "http://1.xn--mhb/"},
      {"http://ab\xd7\x90.com", nullptr, nullptr},
      {"http://a\xd9\xa1.com", nullptr, nullptr},
      {"http://\xd9\xa1\xd9\xa2.com", nullptr, nullptr},
      {"http://\xd7\x90" "b.com", nullptr, nullptr},
      {"http://a..b", nullptr, "http://a..b/"},
      {"http://.a", nullptr, "http://.a/"},
      {"http://a.", nullptr, "http://a./"},
      {"http://-a.com", nullptr, "http://-a.com/"},
      {"http://ab--c.com", nullptr, "http://ab--c.com/"},
      {"http://a_b*c", nullptr, "http://a_b*c/"},
      {"http://a$b'c", nullptr, "http://a$b'c/"},
      {"http://[", nullptr, nullptr},
      {"http://a:b", nullptr, nullptr},
      {"http://:80", nullptr, nullptr},
      {"http://", nullptr, nullptr},
      {"http:", nullptr, nullptr},
      {"http://a\0b"sv, nullptr, nullptr},
  });
}

TEST(UrlParser, OpaqueHosts) {
  check({
      {"foo://EXAMPLE", nullptr, "foo://EXAMPLE"},
      {"foo://\xc3\xbc", nullptr, "foo://%C3%BC"},
      {"foo://a%zz", nullptr, "foo://a%zz"},
      {"foo://a%b", nullptr, "foo://a%b"},
      {"foo://1.2.3.4", nullptr, "foo://1.2.3.4"},
      {"foo://0x7f.1", nullptr, "foo://0x7f.1"},
      {"foo://[::1]", nullptr, "foo://[::1]"},
      {"foo://[::1", nullptr, nullptr},
      {"foo://a b", nullptr, nullptr},
      {"foo://a<b", nullptr, nullptr},
      {"foo://a^b", nullptr, nullptr},
      {"foo://a|b", nullptr, nullptr},
      {"foo://a\x7f" "b", nullptr, "foo://a%7Fb"},
      {"foo://a\x01" "b", nullptr, "foo://a%01b"},
      {"foo://a\0b"sv, nullptr, nullptr},
      {"foo://a{b}'", nullptr, "foo://a{b}'"},
      {"ormi://channel/abc/", nullptr, "ormi://channel/abc/"},
  });
}

TEST(UrlParser, Ipv4Hosts) {
  check({
      {"http://0x7f.1", nullptr, "http://127.0.0.1/"},
      {"http://0177.0.0.1", nullptr, "http://127.0.0.1/"},
      {"http://2130706433", nullptr, "http://127.0.0.1/"},
      {"http://4294967295", nullptr, "http://255.255.255.255/"},
      {"http://4294967296", nullptr, nullptr},
      {"http://0x100000000", nullptr, nullptr},
      {"http://0xffffffff", nullptr, "http://255.255.255.255/"},
      {"http://1.2.3.256", nullptr, nullptr},
      {"http://256.1.1.1", nullptr, nullptr},
      {"http://1.2.65536", nullptr, nullptr},
      {"http://1.2.65535", nullptr, "http://1.2.255.255/"},
      {"http://1.0xffffff", nullptr, "http://1.255.255.255/"},
      {"http://1.2.3.4.", nullptr, "http://1.2.3.4/"},
      {"http://1.2.3.4..", nullptr, "http://1.2.3.4../"},
      {"http://1..2", nullptr, nullptr},
      {"http://08", nullptr, nullptr},
      {"http://09.1", nullptr, nullptr},
      {"http://foo.09", nullptr, nullptr},
      {"http://foo.1", nullptr, nullptr},
      {"http://foo.0x1", nullptr, nullptr},
      {"http://1.foo", nullptr, "http://1.foo/"},
      {"http://0x", nullptr, "http://0.0.0.0/"},
      {"http://0x.0x", nullptr, "http://0.0.0.0/"},
      {"http://00x1", nullptr, "http://00x1/"},
      {"http://1.2.3.4.5", nullptr, nullptr},
      {"http://0", nullptr, "http://0.0.0.0/"},
      {"http://0.0.0.0x10", nullptr, "http://0.0.0.16/"},
      {"http://999999999999999999999", nullptr, nullptr},
      {"http://%30%78%37%66.1", nullptr, "http://127.0.0.1/"},
      {"http://\xef\xbc\x90x\xef\xbc\x97" "f.\xef\xbc\x91", nullptr, "http://127.0.0.1/"},
      {"http://\xc3\xbc.0x5", nullptr, nullptr},
      {"file://0x7f.1/x", nullptr, "file://127.0.0.1/x"},
  });
}

TEST(UrlParser, Ipv6Hosts) {
  check({
      {"http://[::1]", nullptr, "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]", nullptr, "http://[::1]/"},
      {"http://[1:0:0:2:0:0:0:3]", nullptr, "http://[1:0:0:2::3]/"},
      {"http://[1:0:0:0:2:0:0:3]", nullptr, "http://[1::2:0:0:3]/"},
      {"http://[0:0:1:0:0:1:0:0]", nullptr, "http://[::1:0:0:1:0:0]/"},
      {"http://[1:2:3:4:5:6:7:8]", nullptr, "http://[1:2:3:4:5:6:7:8]/"},
      {"http://[1:0:3:4:5:6:7:8]", nullptr, "http://[1:0:3:4:5:6:7:8]/"},
      {"http://[::ffff:1.2.3.4]", nullptr, "http://[::ffff:102:304]/"},
      {"http://[1:2:3:4:5:6:1.2.3.4]", nullptr, "http://[1:2:3:4:5:6:102:304]/"},
      {"http://[FFFF::]", nullptr, "http://[ffff::]/"},
      {"http://[::]", nullptr, "http://[::]/"},
      {"http://[0001:0002::]", nullptr, "http://[1:2::]/"},
      {"http://[1:2:3:4:5:6:7::]", nullptr, "http://[1:2:3:4:5:6:7:0]/"},
      {"http://[::1]:8080/", nullptr, "http://[::1]:8080/"},
      {"http://[1::2::3]", nullptr, nullptr},
      {"http://[:1]", nullptr, nullptr},
      {"http://[1:]", nullptr, nullptr},
      {"http://[12345::]", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7]", nullptr, nullptr},
      {"http://[::1.2.3]", nullptr, nullptr},
      {"http://[::1.2.3.4.5]", nullptr, nullptr},
      {"http://[::01.2.3.4]", nullptr, nullptr},
      {"http://[::1.2.3.256]", nullptr, nullptr},
      {"http://[1:2:3:4:5:6:7:1.2.3.4]", nullptr, nullptr},
      {"http://[::1.2.3.4x]", nullptr, nullptr},
      {"http://[::.1.2.3]", nullptr, nullptr},
      {"http://[::1%251]", nullptr, nullptr},
      {"http://[::1]x", nullptr, nullptr},
      {"http://[]", nullptr, nullptr},
      {"http://[g::]", nullptr, nullptr},
  });
}

TEST(UrlParser, Ports) {
  check({
      {"http://h:80/", nullptr, "http://h/"},
      {"https://h:443", nullptr, "https://h/"},
      {"https://h:80", nullptr, "https://h:80/"},
      {"ws://h:80", nullptr, "ws://h/"},
      {"wss://h:443", nullptr, "wss://h/"},
      {"ftp://h:21", nullptr, "ftp://h/"},
      {"foo://h:80", nullptr, "foo://h:80"},
      {"http://h:0080", nullptr, "http://h/"},
      {"http://h:08080", nullptr, "http://h:8080/"},
      {"http://h:0", nullptr, "http://h:0/"},
      {"http://h:65535", nullptr, "http://h:65535/"},
      {"http://h:65536", nullptr, nullptr},
      {"http://h:99999999999999999999999", nullptr, nullptr},
      {"http://h:", nullptr, "http://h/"},
      {"http://h:/x", nullptr, "http://h/x"},
      {"http://h:8a", nullptr, nullptr},
      {"http://h:-1", nullptr, nullptr},
      {"http://h: 80", nullptr, nullptr},
      {"http://h:80\\x", nullptr, "http://h/x"},
      {"foo://h:80\\x", nullptr, nullptr},
      {"file://h:80/", nullptr, nullptr},
  });
}

TEST(UrlParser, FileUrls) {
  check({
      {"file:///C:/x", nullptr, "file:///C:/x"},
      {"file:C:/x", nullptr, "file:///C:/x"},
      {"file:/C|/x", nullptr, "file:///C:/x"},
      {"file://C|/x", nullptr, "file:///C:/x"},
      {"file://C:/x", nullptr, "file:///C:/x"},
      {"file://C|", nullptr, "file:///C:"},
      {"file:C|", nullptr, "file:///C:"},
      {"file:///c:/x", nullptr, "file:///c:/x"},
      {"file:///C%3A/x", nullptr, "file:///C%3A/x"},
      {"file:///C:/..", nullptr, "file:///C:/"},
      {"file:///C:/../..", nullptr, "file:///C:/"},
      {"file:///C|/../x", nullptr, "file:///C:/x"},
      {"file:///./C:", nullptr, "file:///C:"},
      {"file:///x/C:", nullptr, "file:///x/C:"},
      {"file:///x:0/..", nullptr, "file:///"},
      {"file:///..", nullptr, "file:///"},
      {"file://localhost/x", nullptr, "file:///x"},
      {"file://LOCALHOST/x", nullptr, "file:///x"},
      {"file://localhost", nullptr, "file:///"},
      {"file://host/x", nullptr, "file://host/x"},
      {"file://HoSt", nullptr, "file://host/"},
      {"file://1.2.3.4/x", nullptr, "file://1.2.3.4/x"},
      {"file://[::1]/x", nullptr, "file://[::1]/x"},
      {"file://\xc3\xbc/x", nullptr, "file://xn--tda/x"},
      {"file://h\\x", nullptr, "file://h/x"},
      {"file://a b/", nullptr, nullptr},
      {"file:", nullptr, "file:///"},
      {"file:/", nullptr, "file:///"},
      {"file://", nullptr, "file:///"},
      {"file:///", nullptr, "file:///"},
      {"file:x", nullptr, "file:///x"},
      {"file:..", nullptr, "file:///"},
      {"file:///a/%2e%2E/b", nullptr, "file:///b"},
      {"file:///a\\b", nullptr, "file:///a/b"},
      {"FILE:///x?q#f", nullptr, "file:///x?q#f"},
      {"x", "file:///C:/dir/file", "file:///C:/dir/x"},
      {"/x", "file:///C:/dir/file", "file:///C:/x"},
      {"//x", "file:///C:/dir/file", "file://x/"},
      {"D:/y", "file:///C:/dir/file", "d:/y"},
      {"file:D:/y", "file:///C:/dir/file", "file:///D:/y"},
      {"D|/y", "file:///C:/dir/file", "file:///D:/y"},
      {"D|", "file:///C:/dir/file", "file:///D:"},
      {"/D:/y", "file:///C:/dir", "file:///D:/y"},
      {"..", "file:///C:/", "file:///C:/"},
      {"../..", "file:///C:/a/b", "file:///C:/"},
      {"?q", "file:///a/b?x#y", "file:///a/b?q"},
      {"#f", "file:///a/b?x#y", "file:///a/b?x#f"},
      {"", "file:///a/b?x#y", "file:///a/b?x"},
      {"x", "file://host/share/y", "file://host/share/x"},
      {"/y", "file://host/share/x", "file://host/y"},
      {"file:x", "file:///a/b", "file:///a/x"},
      {"file:?q", "file:///a/b", "file:///a/b?q"},
      {"file:/x", "file://host/a", "file://host/x"},
      {"http:x", "file:///a", "http://x/"},
  });
}

TEST(UrlParser, PathStartAndPath) {
  check({
      {"http://h", nullptr, "http://h/"},
      {"foo://h", nullptr, "foo://h"},
      {"foo://h?q", nullptr, "foo://h?q"},
      {"foo://h#f", nullptr, "foo://h#f"},
      {"http://h/a/./b/../c", nullptr, "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", nullptr, "http://h/a/c"},
      {"http://h/a/.%2E", nullptr, "http://h/"},
      {"http://h/a/%2e.", nullptr, "http://h/"},
      {"http://h/a/..?", nullptr, "http://h/?"},
      {"http://h/a/.#", nullptr, "http://h/a/#"},
      {"http://h/...", nullptr, "http://h/..."},
      {"http://h/.a", nullptr, "http://h/.a"},
      {"http://h/x/.a/..", nullptr, "http://h/x/"},
      {"http://h/x/../../..", nullptr, "http://h/"},
      {"http://h/a\\b", nullptr, "http://h/a/b"},
      {"foo://h/a\\b", nullptr, "foo://h/a\\b"},
      {"http://h/ \"<>`{}|^#", nullptr, "http://h/%20%22%3C%3E%60%7B%7D|%5E#"},
      {"http://h/\xc3\xa9", nullptr, "http://h/%C3%A9"},
      {"http://h/%zz%41", nullptr, "http://h/%zz%41"},
      {"http://h/a;b=c:d@e!$&'()*+,~", nullptr, "http://h/a;b=c:d@e!$&'()*+,~"},
      {"http://h//", nullptr, "http://h//"},
      {"foo:/.//p", nullptr, "foo:/.//p"},
      {"foo:/..//p", nullptr, "foo:/.//p"},
      {"foo://h//p", nullptr, "foo://h//p"},
      {"foo:/a/..", nullptr, "foo:/"},
      {"foo://h/a/..", nullptr, "foo://h/"},
      {"foo://h/a/../..", nullptr, "foo://h/"},
      {"../..", "foo:/a/b", "foo:/"},
      {"..", "foo://", "foo:///"},
      {"/.//p", "foo:/a", "foo:/.//p"},
      {"foo:/.", nullptr, "foo:/"},
  });
}

TEST(UrlParser, OpaquePaths) {
  check({
      {"mailto:a b", nullptr, "mailto:a b"},
      {"data:text/plain,a\x01" "b\x7f \xc3\xa9", nullptr, "data:text/plain,a%01b%7F %C3%A9"},
      {"sc:\\../", nullptr, "sc:\\../"},
      {"javascript:x?q#f", nullptr, "javascript:x?q#f"},
      {"sc:a b ?q", nullptr, "sc:a b?q"},
      {"sc:a b #f", nullptr, "sc:a b#f"},
      {"sc:a b  x?q", nullptr, "sc:a b  x?q"},
      {"sc:%zz\"<>", nullptr, "sc:%zz\"<>"},
      {"about:blank", nullptr, "about:blank"},
      {"sc:", nullptr, "sc:"},
  });
}

TEST(UrlParser, QueryAndFragment) {
  check({
      {"http://h/?a b\"#", nullptr, "http://h/?a%20b%22#"},
      {"http://h/?'", nullptr, "http://h/?%27"},
      {"foo://h/?'", nullptr, "foo://h/?'"},
      {"http://h/?<>`{}|^", nullptr, "http://h/?%3C%3E`{}|^"},
      {"http://h/?\xc3\xa9", nullptr, "http://h/?%C3%A9"},
      {"http://h/??", nullptr, "http://h/??"},
      {"http://h/?#", nullptr, "http://h/?#"},
      {"http://h/?a\0b"sv, nullptr, "http://h/?a%00b"},
      {"http://h/?%zz\\", nullptr, "http://h/?%zz\\"},
      {"http://h/#a b\"<>`", nullptr, "http://h/#a%20b%22%3C%3E%60"},
      {"http://h/##", nullptr, "http://h/##"},
      {"http://h/#{}|^'?", nullptr, "http://h/#{}|^'?"},
      {"http://h/#\xc3\xa9", nullptr, "http://h/#%C3%A9"},
      {"http://h/#\0x"sv, nullptr, "http://h/#%00x"},
      {"http://h/#\x7f", nullptr, "http://h/#%7F"},
  });
}

struct ComponentCase {
  std::string_view input;
  const char* base;
  const char* href;
  const char* origin;
  const char* protocol;
  const char* username;
  const char* password;
  const char* host;
  const char* hostname;
  const char* port;
  const char* pathname;
  const char* search;
  const char* hash;
};

TEST(UrlApi, Components) {
  const std::vector<ComponentCase> cases = {
      // The shell's own links and service URLs.
      {"ormi://channel/abc/", nullptr, "ormi://channel/abc/", "null", "ormi:", "", "", "channel", "channel", "",
       "/abc/", "", ""},
      {"ormi://other/x", nullptr, "ormi://other/x", "null", "ormi:", "", "", "other", "other", "", "/x", "", ""},
      {"ORMI://x", nullptr, "ormi://x", "null", "ormi:", "", "", "x", "x", "", "", "", ""},
      {"https://console.solvar.dev/app?ch=a b'c\"d\xc3\xa9", nullptr,
       "https://console.solvar.dev/app?ch=a%20b%27c%22d%C3%A9", "https://console.solvar.dev", "https:", "", "",
       "console.solvar.dev", "console.solvar.dev", "", "/app", "?ch=a%20b%27c%22d%C3%A9", ""},
      {"https://console.solvar.dev/api/desktop/latest?target=linux&arch=x86_64&current=0.2.9", nullptr,
       "https://console.solvar.dev/api/desktop/latest?target=linux&arch=x86_64&current=0.2.9",
       "https://console.solvar.dev", "https:", "", "", "console.solvar.dev", "console.solvar.dev", "",
       "/api/desktop/latest", "?target=linux&arch=x86_64&current=0.2.9", ""},
      {"https://console.solvar.dev/api/{{target}}?v={{current_version}}", nullptr,
       "https://console.solvar.dev/api/%7B%7Btarget%7D%7D?v={{current_version}}", "https://console.solvar.dev",
       "https:", "", "", "console.solvar.dev", "console.solvar.dev", "", "/api/%7B%7Btarget%7D%7D",
       "?v={{current_version}}", ""},
      {"http://user:secret@proxy.local:3128", nullptr, "http://user:secret@proxy.local:3128/",
       "http://proxy.local:3128", "http:", "user", "secret", "proxy.local:3128", "proxy.local", "3128", "/", "", ""},
      // Each component and the origin kinds.
      {"https://u:p%20q@h:8443/p?q#f", nullptr, "https://u:p%20q@h:8443/p?q#f", "https://h:8443", "https:", "u",
       "p%20q", "h:8443", "h", "8443", "/p", "?q", "#f"},
      {"https://h:443/?#", nullptr, "https://h/?#", "https://h", "https:", "", "", "h", "h", "", "/", "", ""},
      {"ws://h/", nullptr, "ws://h/", "ws://h", "ws:", "", "", "h", "h", "", "/", "", ""},
      {"wss://h:444/", nullptr, "wss://h:444/", "wss://h:444", "wss:", "", "", "h:444", "h", "444", "/", "", ""},
      {"ftp://h/", nullptr, "ftp://h/", "ftp://h", "ftp:", "", "", "h", "h", "", "/", "", ""},
      {"http://[::1]:81", nullptr, "http://[::1]:81/", "http://[::1]:81", "http:", "", "", "[::1]:81", "[::1]",
       "81", "/", "", ""},
      {"http://\xc3\xbc.com", nullptr, "http://xn--tda.com/", "http://xn--tda.com", "http:", "", "", "xn--tda.com",
       "xn--tda.com", "", "/", "", ""},
      {"file:///x", nullptr, "file:///x", "null", "file:", "", "", "", "", "", "/x", "", ""},
      {"file://host/x", nullptr, "file://host/x", "null", "file:", "", "", "host", "host", "", "/x", "", ""},
      {"blob:https://a.com/x", nullptr, "blob:https://a.com/x", "https://a.com", "blob:", "", "", "", "",
       "", "https://a.com/x", "", ""},
      {"blob:ftp://a/x", nullptr, "blob:ftp://a/x", "null", "blob:", "", "", "", "", "", "ftp://a/x", "", ""},
      {"blob:about:blank", nullptr, "blob:about:blank", "null", "blob:", "", "", "", "", "", "about:blank", "", ""},
      {"blob:x", nullptr, "blob:x", "null", "blob:", "", "", "", "", "", "x", "", ""},
      {"mailto:a@b?subject=x#y", nullptr, "mailto:a@b?subject=x#y", "null", "mailto:", "", "", "", "", "", "a@b",
       "?subject=x", "#y"},
      {"foo:/.//p", nullptr, "foo:/.//p", "null", "foo:", "", "", "", "", "", "//p", "", ""},
      {"foo://", nullptr, "foo://", "null", "foo:", "", "", "", "", "", "", "", ""},
      {"../x?y", "https://u:p@h:81/a/b/c", "https://u:p@h:81/a/x?y", "https://h:81", "https:", "u", "p", "h:81",
       "h", "81", "/a/x", "?y", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("input \"" + printable(c.input) + "\"");
    auto u = parse_with(c.input, c.base);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->href(), c.href);
    EXPECT_EQ(u->origin(), c.origin);
    EXPECT_EQ(u->protocol(), c.protocol);
    EXPECT_EQ(u->username(), c.username);
    EXPECT_EQ(u->password(), c.password);
    EXPECT_EQ(u->host(), c.host);
    EXPECT_EQ(u->hostname(), c.hostname);
    EXPECT_EQ(u->port(), c.port);
    EXPECT_EQ(u->pathname(), c.pathname);
    EXPECT_EQ(u->search(), c.search);
    EXPECT_EQ(u->hash(), c.hash);
  }
}

TEST(UrlApi, Record) {
  auto u = url::parse("HTTPS://h:8443/a/b/?q#");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "https");
  EXPECT_TRUE(u->special());
  EXPECT_EQ(u->port_number(), std::optional<std::uint16_t>(8443));
  ASSERT_TRUE(u->host_record());
  EXPECT_EQ(u->host_record()->kind, url::HostKind::domain);
  EXPECT_FALSE(u->has_opaque_path());
  EXPECT_EQ(u->path_segments(), (std::vector<std::string_view>{"a", "b", ""}));
  EXPECT_EQ(u->query(), std::optional<std::string>("q"));
  EXPECT_EQ(u->fragment(), std::optional<std::string>(""));
  EXPECT_EQ(u->href_without_fragment(), "https://h:8443/a/b/?q");

  auto opaque = url::parse("mailto:x@y");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->special());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->host_record());
  EXPECT_TRUE(opaque->path_segments().empty());
  EXPECT_FALSE(opaque->query());

  struct KindCase { const char* input; url::HostKind kind; };
  for (auto [input, kind] : std::vector<KindCase>{{"http://1.2.3.4/", url::HostKind::ipv4},
                                                  {"http://[::1]/", url::HostKind::ipv6},
                                                  {"foo://h/", url::HostKind::opaque},
                                                  {"file:///", url::HostKind::empty},
                                                  {"foo:///", url::HostKind::empty}}) {
    auto p = url::parse(input);
    ASSERT_TRUE(p && p->host_record()) << input;
    EXPECT_EQ(p->host_record()->kind, kind) << input;
  }
  EXPECT_EQ(url::parse("http://x/")->port_number(), std::nullopt);
  EXPECT_EQ(url::parse("http://x/a")->path_segments(), (std::vector<std::string_view>{"a"}));
  EXPECT_EQ(url::parse("foo://x")->path_segments(), (std::vector<std::string_view>{}));
  EXPECT_TRUE(*url::parse("HTTP://X:80/") == *url::parse("http://x/"));
  EXPECT_EQ(url::default_port("wss"), std::optional<std::uint16_t>(443));
  EXPECT_EQ(url::default_port("file"), std::nullopt);
}

}  // namespace
