/*
 * Pins the configuration record that ormi::lib::shell_record() yields to literal values: identity,
 * the one window, the embedded assets, the icon and the settings of single services. The tests
 * read the same record through one helper that hands out a const reference, so they cannot change
 * it for each other and may run in any order. A deliberate change to the configuration therefore
 * needs a matching change here. The service origin is the exception: it comes from the build
 * settings, so those checks follow whatever origin the build was given.
 */
#include <gtest/gtest.h>

#include "config/record.hpp"
#include "lib/plugins.hpp"
#include "ormi/build_settings.hpp"

namespace {

using ormi::config::Record;

// Built on the first call and kept until the program ends, so references and asset pointers taken
// from it stay valid for a whole test.
const Record& record() {
  static const Record r = ormi::lib::shell_record().value();
  return r;
}

TEST(ConfigRecord, Identity) {
  const Record& r = record();
  EXPECT_EQ(r.product_name, "ORMI");
  EXPECT_EQ(r.version, "0.2.9");
  EXPECT_EQ(r.identifier, "dev.solvar.ormi");
  EXPECT_EQ(r.package.name, "ORMI");
  EXPECT_EQ(r.package.package_name, "ormi-desktop");
  EXPECT_EQ(r.package.authors, "SOLVAR");
  EXPECT_EQ(r.package.description, "ORMI \u2014 Fleet Console (desktop)");
  EXPECT_EQ(r.package.version.major, 0u);
  EXPECT_EQ(r.package.version.minor, 2u);
  EXPECT_EQ(r.package.version.patch, 9u);
  EXPECT_TRUE(r.package.version.pre_release.empty());
  EXPECT_FALSE(r.use_identifier_as_app_id);
  EXPECT_FALSE(r.security.content_security_policy.has_value());
  EXPECT_FALSE(r.security.asset_protocol);
  EXPECT_TRUE(r.security.capabilities.empty());
}

TEST(ConfigRecord, OneMainWindow) {
  const Record& r = record();
  // An assertion that ends the test, because windows[0] must not be read from an empty list.
  ASSERT_EQ(r.windows.size(), 1u);
  const auto& w = r.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "ORMI");
  EXPECT_EQ(w.width, 1280);
  EXPECT_EQ(w.height, 820);
  ASSERT_TRUE(w.min_size.has_value());
  EXPECT_EQ(*w.min_size, std::make_pair(380, 500));
  EXPECT_FALSE(w.max_size.has_value());
  EXPECT_TRUE(w.resizable);
  EXPECT_TRUE(w.visible);
  EXPECT_TRUE(w.focused);
  EXPECT_TRUE(w.decorations);
  EXPECT_FALSE(w.center);
  EXPECT_EQ(w.user_agent.size(), 117u);
  EXPECT_EQ(w.user_agent,
            "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
            "Safari/605.1.15");
}

TEST(ConfigRecord, AssetStoreServesIndexAndFallsBackToIt) {
  const auto& assets = record().assets;
  const shellkit::Asset* index = assets.find("/index.html");
  ASSERT_NE(index, nullptr);
  EXPECT_NE(index->bytes.find("<html"), std::string_view::npos);
  // Searched together with its quotes, so the origin has to stand in the page as a complete string
  // and not as the start of a longer address.
  EXPECT_NE(index->bytes.find("\"" + std::string(ormi::build::service_origin) + "\""), std::string_view::npos)
      << "the start page probes the configured service origin";
  EXPECT_EQ(index->bytes.find("@ORMI_SERVICE_ORIGIN@"), std::string_view::npos);
  // Only the first nine characters are compared, so a parameter such as a charset may follow the
  // type.
  EXPECT_EQ(index->media_type.substr(0, 9), "text/html");
  // resolve() answers with the very same asset object for the root, unknown paths and the empty
  // path, while find() below is exact and gives null for a path it does not hold.
  for (const char* path : {"/", "/missing.js", "/deep/path/page.html", ""}) {
    EXPECT_EQ(assets.resolve(path), index) << path;
  }
  EXPECT_EQ(assets.find("/missing.js"), nullptr);
}

TEST(ConfigRecord, DefaultIconIs32x32Rgba) {
  const auto& icon = record().default_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  // 32 * 32 pixels of 4 bytes each make 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  // The mark sits on an opaque black square: corners are opaque black.
  for (std::size_t px : {0u, 31u, 32u * 31u, 32u * 32u - 1u}) {
    // Pixels lie row by row, so 0 and 31 are the top corners, 992 and 1023 the bottom ones; for
    // 1023 the alpha byte is 1023 * 4 + 3 = 4095, the last one. The cast matters where char is
    // signed, as 255 would then read as -1.
    EXPECT_EQ(static_cast<unsigned char>(icon.rgba[px * 4 + 3]), 255u);
    EXPECT_EQ(static_cast<unsigned char>(icon.rgba[px * 4 + 0]), 0u);
  }
}

TEST(ConfigRecord, ServiceSettings) {
  const Record& r = record();
  const nlohmann::json* updater = r.service("updater");
  ASSERT_NE(updater, nullptr);
  ASSERT_EQ(updater->size(), 2u);
  ASSERT_TRUE(updater->contains("endpoints"));
  ASSERT_TRUE(updater->contains("pubkey"));
  // The doubled braces are plain text to C++: the record keeps these placeholders unfilled.
  EXPECT_EQ((*updater)["endpoints"],
            nlohmann::json::array({std::string(ormi::build::service_origin) +
                                   "/api/desktop/latest?target={{target}}&arch={{arch}}&current={{current_version}}"}));
  EXPECT_EQ((*updater)["pubkey"].get<std::string>().size(), 152u);
  const nlohmann::json* deep_link = r.service("deep-link");
  ASSERT_NE(deep_link, nullptr);
  // In nlohmann's brace notation this is {"desktop":{"schemes":["ormi"]}}: a list of pairs that
  // start with a string becomes an object, the single string an array.
  EXPECT_EQ(*deep_link, (nlohmann::json{{"desktop", {{"schemes", {"ormi"}}}}}));
  EXPECT_EQ(r.service("log"), nullptr);
  EXPECT_EQ(r.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                               "icons/icon.icns", "icons/icon.ico"}));
}

}  // namespace
