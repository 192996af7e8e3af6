// Feeds that try to exhaust the reader.
#include <gtest/gtest.h>

#include <string>

#include "updates/manifest.hpp"

namespace ormi::updates {
namespace {

// Builds a manifest with its required fields plus a member x that holds `depth` levels around
// `inner`. Depth 2 with square brackets ends in "x": [[1]]}. Objects also need a key at each level
// to stay valid JSON.
std::string nested(std::size_t depth, char open, char close, std::string_view inner = "1") {
  std::string out;
  out.reserve(depth * 2 + inner.size() + 64);
  out += R"({"version": "1.0.0", "url": "https://a/", "signature": "s", "x": )";
  for (std::size_t i = 0; i < depth; ++i) {
    out += open;
    if (open == '{') out += R"("k":)";
  }
  out += inner;
  out.append(depth, close);
  out += "}";
  return out;
}

TEST(FeedBounds, DeepNestingIsRefusedBeforeATreeIsBuilt) {
  const std::string refused = "error decoding response body: nested deeper than 128 levels";
  struct Case {
    const char* name;
    std::string body;
    bool accepted;
  };
  // The manifest object is itself one level: 127 inside it reach the limit of 128, and 128 inside
  // it make 129.
  const Case cases[] = {
      {"a million arrays", nested(1000000, '[', ']'), false},
      {"a million objects", nested(1000000, '{', '}'), false},
      {"a million unclosed arrays", std::string(1000000, '['), false},
      {"127 levels inside the manifest", nested(127, '[', ']'), true},
      {"128 levels inside the manifest", nested(128, '[', ']'), false},
      {"brackets inside strings do not count", nested(2, '[', ']', '"' + std::string(5000, '[') + '"'), true},
  };
  for (const auto& c : cases) {
    auto doc = decode_json_body(c.body);
    EXPECT_EQ(static_cast<bool>(doc), c.accepted) << c.name;
    if (!doc) {
      EXPECT_EQ(doc.message(), refused) << c.name;
    } else {
      // An accepted body must also read as a manifest, so the extra member x does no harm.
      EXPECT_TRUE(read_manifest(*doc)) << c.name;
    }
  }
}

}  // namespace
}  // namespace ormi::updates
