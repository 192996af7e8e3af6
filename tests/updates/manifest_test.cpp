/*
 * Feeds inline JSON through the updater's manifest code and checks the result, with no network or
 * disk involved. A body is decoded, then read into a Manifest that is either flat or has an entry
 * for each platform; an entry is then selected for the build, and a patch is looked up in it by
 * the running version. The last test starts from ready-made patch entries and asks whether this
 * shell can apply them. Most tests are tables whose case name is traced, so a failure names its
 * case.
 */
#include "updates/manifest.hpp"

#include <gtest/gtest.h>
#include <zstd.h>

#include <functional>

#include "updates/delta_compat.hpp"

namespace ormi::updates {
namespace {

// Ordered by preference, the more specific name first, because selection takes the first one the
// manifest has.
const std::vector<std::string> this_build = {"linux-x86_64-appimage", "linux-x86_64"};

// Joins decoding and reading, so a failure in either stage reaches the test as one error with its
// message. The test of bodies that are not JSON calls the decoder directly instead.
shellkit::Result<Manifest> read(std::string_view body) {
  auto doc = decode_json_body(body);
  if (!doc) return doc.error();
  return read_manifest(*doc);
}

// The smallest complete entry, with only a URL and a signature. The patch tests have local
// variables of the same name, which hide this one.
constexpr const char* entry = R"({"url": "https://dl.test/r.AppImage", "signature": "c2ln"})";

// Pastes both arguments in as text without escaping. `platforms` may therefore be any JSON value,
// which lets the invalid cases pass an array, but `version` must not contain a quote.
std::string with_platforms(std::string_view version, std::string_view platforms) {
  return std::string(R"({"version": ")") + std::string(version) + R"(", "platforms": )" + std::string(platforms) + "}";
}

// `check` receives the manifest only after it has been read successfully, so it can go straight to
// the fields.
struct Valid {
  const char* name;
  std::string body;
  std::function<void(const Manifest&)> check;
};

TEST(Manifest, ValidManifests) {
  const std::vector<Valid> cases = {
      {"leading lower-case v's are stripped", with_platforms("vv1.0.0", std::string(R"({"linux-x86_64": )") + entry + "}"),
       [](const Manifest& m) {
         // Both forms must lose every leading v: "vv1.0.0" gives the text "1.0.0" and a version
         // that prints the same.
         EXPECT_EQ(m.version_text, "1.0.0");
         EXPECT_EQ(m.version.to_string(), "1.0.0");
       }},
      {"name in place of version", R"({"name": "v0.3.0-beta.1", "url": "https://dl.test/a", "signature": "s"})",
       [](const Manifest& m) { EXPECT_EQ(m.version_text, "0.3.0-beta.1"); }},
      {"flat manifest", R"({"version": "1.2.3", "url": "https://DL.test/a b", "signature": "sig", "notes": "n"})",
       [](const Manifest& m) {
         // A manifest without `platforms` fills `flat` and leaves `platforms` unset.
         ASSERT_TRUE(m.flat.has_value());
         EXPECT_FALSE(m.platforms.has_value());
         // The URL is stored normalised, not as written: the host becomes lower case and the space
         // becomes %20.
         EXPECT_EQ(m.flat->url, "https://dl.test/a%20b");
         EXPECT_EQ(m.flat->signature, "sig");
         EXPECT_EQ(m.notes, std::optional<std::string>("n"));
         EXPECT_EQ(m.pub_date, std::nullopt);
       }},
      {"platforms take precedence over a top-level url",
       R"({"version": "1.0.0", "url": "https://dl.test/flat", "signature": "flat",
           "platforms": {"linux-x86_64": {"url": "https://dl.test/p", "signature": "p"}}})",
       [](const Manifest& m) {
         // Once `platforms` is present the top-level URL and signature are ignored, not kept as a
         // fallback.
         EXPECT_FALSE(m.flat.has_value());
         ASSERT_TRUE(m.platforms.has_value());
         EXPECT_EQ(m.platforms->at("linux-x86_64").url, "https://dl.test/p");
       }},
      {"platforms without top-level url or signature", with_platforms("1.0.0", "{}"),
       [](const Manifest& m) { EXPECT_TRUE(m.platforms && m.platforms->empty()); }},
      {"null notes and pub_date", R"({"version": "1.0.0", "notes": null, "pub_date": null, "url": "https://a/", "signature": ""})",
       [](const Manifest& m) {
         // An explicit null reads the same as a missing key. The empty signature in this case is
         // also accepted, since reading a manifest does not judge what the signature holds.
         EXPECT_EQ(m.notes, std::nullopt);
         EXPECT_EQ(m.pub_date, std::nullopt);
       }},
      {"pub_date", R"({"version": "1.0.0", "pub_date": "2024-05-01T12:30:00.5+02:00", "url": "https://a/", "signature": "s"})",
       [](const Manifest& m) {
         ASSERT_TRUE(m.pub_date.has_value());
         // The local time is kept with its offset and is not shifted to UTC: 12:30 stays 12:30,
         // ".5" becomes 500000000 nanoseconds and "+02:00" becomes 120 minutes.
         EXPECT_EQ(*m.pub_date, (DateTime{2024, 5, 1, 12, 30, 0, 500000000, 120}));
       }},
      {"unknown keys are ignored and kept in the raw JSON in their order",
       R"({"zeta": 1, "version": "1.0.0", "alpha": [true], "url": "https://a/", "signature": "s",
           "platforms2": {"x": {"url": 5}}})",
       [](const Manifest& m) {
         // The whole text is compared, so order and values must survive while spaces and line
         // breaks go. `platforms2` is merely an unknown key, so the number used as its URL is not
         // an error.
         EXPECT_EQ(m.raw.dump(),
                   R"({"zeta":1,"version":"1.0.0","alpha":[true],"url":"https://a/","signature":"s","platforms2":{"x":{"url":5}}})");
       }},
      {"a repeated unknown key inside an entry is harmless",
       with_platforms("1.0.0", R"({"linux-x86_64": {"url": "https://a/", "signature": "s", "x": 1, "x": 2}})"),
       [](const Manifest& m) { EXPECT_EQ(m.platforms->size(), 1u); }},
      {"repeated url outside an entry is not an entry's",
       R"({"version": "1.0.0", "url": "https://a/", "url": "https://b/", "signature": "s"})",
       [](const Manifest& m) { EXPECT_EQ(m.flat->url, "https://b/"); }},
  };
  for (const Valid& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read(c.body);
    // A failure here ends the whole test, because `check` needs a manifest. An ASSERT inside a
    // `check` lambda returns from that lambda only, and the loop goes on to the next case.
    ASSERT_TRUE(m.has_value()) << m.message();
    c.check(*m);
  }
}

// `message` is the complete expected text, so any rewording in the reader has to be repeated in
// the table.
struct Invalid {
  const char* name;
  std::string body;
  std::string message;
};

// The wording depends on where a field is missing. At the top level an absent `url`, or a null
// one, "was not set on the updater response"; inside an entry the message names the platform, as
// in `platforms.linux-x86_64`.
TEST(Manifest, InvalidManifests) {
  // Some messages follow from counting: in "2024-05-01 12:30" the date fills bytes 0 to 9, so the
  // missing 'T' is reported at byte 10, and "vvv" is empty once its v's are stripped. 2023 is not
  // a leap year, so February 29 is out of range. A repeated `url` or `signature` inside an entry
  // is refused even for a platform this build does not use, although a repeated top-level `url` is
  // accepted above and the last one wins.
  const std::vector<Invalid> cases = {
      {"upper-case V", R"({"version": "V1.0.0", "url": "https://a/", "signature": "s"})",
       "invalid value for `version`: unexpected character 'V' while parsing major version number"},
      {"missing version", R"({"url": "https://a/", "signature": "s"})", "missing field `version`"},
      {"version not a string", R"({"version": 1, "url": "https://a/", "signature": "s"})",
       "invalid type: number, expected a version string for `version`"},
      {"version not semver", R"({"version": "1.0", "url": "https://a/", "signature": "s"})",
       "invalid value for `version`: unexpected end of input after minor version number"},
      {"only v's", R"({"version": "vvv", "url": "https://a/", "signature": "s"})",
       "invalid value for `version`: empty string, expected a semver version"},
      {"flat without url", R"({"version": "1.0.0", "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {"flat with null url", R"({"version": "1.0.0", "url": null, "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {"flat without signature", R"({"version": "1.0.0", "url": "https://a/"})",
       "the `signature` field was not set on the updater response"},
      {"flat url not a URL", R"({"version": "1.0.0", "url": "/relative", "signature": "s"})",
       "invalid value for `url`: relative URL without a base"},
      {"pub_date not RFC 3339", R"({"version": "1.0.0", "pub_date": "2024-05-01 12:30", "url": "https://a/", "signature": "s"})",
       "invalid value for `pub_date`: expected 'T' between date and time at byte 10"},
      {"pub_date out of range", R"({"version": "1.0.0", "pub_date": "2023-02-29T00:00:00Z", "url": "https://a/", "signature": "s"})",
       "invalid value for `pub_date`: the 'day' component is out of range"},
      {"pub_date a number", R"({"version": "1.0.0", "pub_date": 1714566600, "url": "https://a/", "signature": "s"})",
       "invalid type: number, expected a string or null for `pub_date`"},
      {"notes an object", R"({"version": "1.0.0", "notes": {}, "url": "https://a/", "signature": "s"})",
       "invalid type: object, expected a string or null for `notes`"},
      {"platforms an array", with_platforms("1.0.0", "[]"),
       "invalid type: array, expected an object of release entries for `platforms`"},
      {"entry not an object", with_platforms("1.0.0", R"({"linux-x86_64": "https://a/"})"),
       "invalid type: string, expected an object for `platforms.linux-x86_64`"},
      {"entry without url", with_platforms("1.0.0", R"({"linux-x86_64": {"signature": "s"}})"),
       "missing field `url` in `platforms.linux-x86_64`"},
      {"entry without signature", with_platforms("1.0.0", R"({"linux-x86_64": {"url": "https://a/"}})"),
       "missing field `signature` in `platforms.linux-x86_64`"},
      {"entry with a repeated url",
       with_platforms("1.0.0", R"({"linux-x86_64": {"url": "https://a/", "signature": "s", "url": "https://b/"}})"),
       "duplicate field `url` in `platforms.linux-x86_64`"},
      {"entry with a repeated signature, in an entry not for this build",
       with_platforms("1.0.0", R"({"darwin-aarch64": {"url": "https://a/", "signature": "s", "signature": "t"},
                                   "linux-x86_64": {"url": "https://a/", "signature": "s"}})"),
       "duplicate field `signature` in `platforms.darwin-aarch64`"},
      {"entry url a number", with_platforms("1.0.0", R"({"linux-x86_64": {"url": 7, "signature": "s"}})"),
       "invalid type: number, expected a URL string for `url`"},
      {"entry signature null", with_platforms("1.0.0", R"({"linux-x86_64": {"url": "https://a/", "signature": null}})"),
       "invalid type: null, expected a string for `signature`"},
      {"an array, not an object", R"([{"version": "1.0.0"}])", "invalid type: array, expected a release manifest object"},
  };
  for (const Invalid& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read(c.body);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.message(), c.message);
  }
}

TEST(Manifest, BodiesThatAreNotJson) {
  // A sign-in page, an empty body, a body cut short, and a valid object followed by more text. The
  // last shows that the whole body must be JSON, not just its beginning.
  for (const char* body : {"<!doctype html><html><body>Sign in</body></html>", "", "{\"version\": ", "{} trailing"}) {
    auto doc = decode_json_body(body);
    ASSERT_FALSE(doc.has_value()) << body;
    // Only the start is compared, because what follows is the JSON library's own description of
    // the error.
    EXPECT_EQ(doc.message().rfind("error decoding response body: [json.exception.parse_error.", 0), 0u) << doc.message();
  }
}

// ASSERT macros need a function returning void, so a manifest that fails to read is recorded with
// EXPECT and replaced by an empty one. The calling test then carries on and is still marked as
// failed.
Manifest manifest_with(std::string_view platforms) {
  auto m = read(with_platforms("1.0.0", platforms));
  EXPECT_TRUE(m.has_value()) << m.message();
  return m ? *m : Manifest{};
}

TEST(Manifest, SelectsTheFirstCandidateThatExists) {
  // The generic entry is written first, yet the AppImage entry must win: the order of the
  // candidates decides, not the order in the manifest.
  auto both = manifest_with(R"({"linux-x86_64": {"url": "https://a/generic", "signature": "g"},
                                "linux-x86_64-appimage": {"url": "https://a/appimage", "signature": "a"}})");
  auto e = select_entry(both, std::nullopt, this_build);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->target, "linux-x86_64-appimage");
  EXPECT_EQ(e->entry.url, "https://a/appimage");

  auto generic = manifest_with(R"({"linux-x86_64": {"url": "https://a/generic", "signature": "g"}})");
  // With the first candidate absent, selection moves on to the second, and `target` reports the
  // name that was actually found.
  e = select_entry(generic, std::nullopt, this_build);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->target, "linux-x86_64");
  EXPECT_EQ(e->entry.signature, "g");
}

TEST(Manifest, ReportsMissingTargets) {
  auto mac = manifest_with(R"({"darwin-aarch64": {"url": "https://a/mac", "signature": "m"}})");
  // Without an explicit target the message lists every candidate tried, quoted and in order.
  auto e = select_entry(mac, std::nullopt, this_build);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.message(),
            "None of the fallback platforms `[\"linux-x86_64-appimage\", \"linux-x86_64\"]` were found in the response "
            "`platforms` object");

  // An explicit target is passed twice, as the target and as the only candidate. The message then
  // names that one platform instead of a list.
  e = select_entry(mac, std::string("linux-x86_64"), {"linux-x86_64"});
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.message(), "the platform `linux-x86_64` was not found in the response `platforms` object");

  // The same manifest does yield its entry when asked for the platform it has, so the failures
  // above come from the names and not from the entry.
  e = select_entry(mac, std::string("darwin-aarch64"), {"darwin-aarch64"});
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->entry.url, "https://a/mac");
}

TEST(Manifest, FlatManifestMatchesAnyTarget) {
  auto m = read(R"({"version": "1.0.0", "url": "https://a/flat", "signature": "f"})");
  ASSERT_TRUE(m.has_value());
  // A flat manifest has no platform names to match, so even the unknown target "other" gets its
  // entry. The reported target is then the one asked for or, with none given, the first candidate.
  for (const std::optional<std::string>& target : {std::optional<std::string>(), std::optional<std::string>("other")}) {
    auto e = select_entry(*m, target, target ? std::vector<std::string>{*target} : this_build);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->entry.url, "https://a/flat");
    EXPECT_EQ(e->target, target ? *target : this_build.front());
  }
}

// A release entry's `patches`: what is listed for which starting version, as
// "<from>=<url>" in the entry's order; every other shape lists nothing and the
// manifest still reads.
TEST(Manifest, PatchLists) {
  // The two patches differ in their URLs, so the expected strings show which one was kept when two
  // keys name the same version.
  const std::string p1 = R"({"url": "https://dl.test/from-1.0.0.zst", "signature": "cDE="})";
  const std::string p2 = R"({"url": "https://dl.test/from-1.1.0.zst", "signature": "cDI="})";
  struct Case {
    const char* name;
    std::string patches;  // the value of `patches`, or empty for none
    std::vector<std::string> listed;
  };
  // Bad keys are dropped one at a time: of "latest", "1.0", "01.0.0", " 1.0.0" and "1.1.0" only
  // the last is a version, and its patch is still listed. When "1.0.0" and "v1.0.0" both appear
  // they are the same version, and the first one stays.
  const std::vector<Case> cases = {
      {"no patches", "", {}},
      {"two patches", "{\"1.0.0\": " + p1 + ", \"1.1.0\": " + p2 + "}",
       {"1.0.0=https://dl.test/from-1.0.0.zst", "1.1.0=https://dl.test/from-1.1.0.zst"}},
      {"a leading v names the same version", "{\"v1.0.0\": " + p1 + "}", {"1.0.0=https://dl.test/from-1.0.0.zst"}},
      {"a pre-release with build metadata", "{\"1.0.0-rc.1+b.7\": " + p1 + "}",
       {"1.0.0-rc.1+b.7=https://dl.test/from-1.0.0.zst"}},
      {"a second spelling of a version is left out", "{\"1.0.0\": " + p1 + ", \"v1.0.0\": " + p2 + "}",
       {"1.0.0=https://dl.test/from-1.0.0.zst"}},
      {"a string", R"("https://dl.test/p.zst")", {}},
      {"a list", "[" + p1 + "]", {}},
      {"null", "null", {}},
      {"a number", "7", {}},
      {"a key that is no version", "{\"latest\": " + p1 + ", \"1.0\": " + p1 + ", \"01.0.0\": " + p1 +
                                       ", \" 1.0.0\": " + p1 + ", \"1.1.0\": " + p2 + "}",
       {"1.1.0=https://dl.test/from-1.1.0.zst"}},
      {"a value that is no object", R"({"1.0.0": "https://dl.test/p.zst", "1.1.0": ["u", "s"]})", {}},
      {"no url", R"({"1.0.0": {"signature": "cDE="}})", {}},
      {"a url that is no URL", R"({"1.0.0": {"url": "not a url", "signature": "cDE="}})", {}},
      {"a url that is no string", R"({"1.0.0": {"url": 5, "signature": "cDE="}})", {}},
      {"no signature", R"({"1.0.0": {"url": "https://dl.test/p"}})", {}},
      {"a signature that is no string", R"({"1.0.0": {"url": "https://dl.test/p", "signature": null}})", {}},
      {"plain http is listed (the download refuses it and takes the full file)",
       R"({"1.0.0": {"url": "http://dl.test/p", "signature": "cDE="}})", {"1.0.0=http://dl.test/p"}},
  };
  // Prints the parsed version, not the key as written, so the key "v1.0.0" shows up as "1.0.0="
  // and its URL.
  auto listed = [](const ReleaseEntry& e) {
    std::vector<std::string> out;
    for (const auto& [from, patch] : e.patches) out.push_back(from.to_string() + "=" + patch.url);
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty `patches` leaves the key out altogether, which is a different case from the text
    // "null", where the key is present with a null value.
    const std::string extra = c.patches.empty() ? "" : ", \"patches\": " + c.patches;
    // The extra text goes straight after the signature, inside the entry. The three closing braces
    // end the entry, the platforms object and the manifest.
    auto in_platforms = read(R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "https://dl.test/full",
        "signature": "c2ln")" + extra + "}}}");
    // Must hold for every case: a malformed patch list costs only the patches, and the full
    // download stays available with its URL and signature intact.
    ASSERT_TRUE(in_platforms.has_value()) << in_platforms.message();
    const ReleaseEntry& entry = in_platforms->platforms->at("linux-x86_64");
    EXPECT_EQ(entry.url, "https://dl.test/full");
    EXPECT_EQ(entry.signature, "c2ln");
    EXPECT_EQ(listed(entry), c.listed);
    // Repeats the case with the list at the top level, where a single brace closes the manifest.
    // Both shapes must list the same patches.
    auto flat = read(R"({"version": "2.0.0", "url": "https://dl.test/full", "signature": "c2ln")" + extra + "}");
    ASSERT_TRUE(flat.has_value()) << flat.message();
    EXPECT_EQ(listed(*flat->flat), c.listed);
  }
}

TEST(Manifest, PatchFromTheRunningVersion) {
  auto m = read(R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "https://dl.test/full",
      "signature": "c2ln", "patches": {"1.0.0": {"url": "https://dl.test/p1", "signature": "cDE="},
                                       "1.1.0+b.2": {"url": "https://dl.test/p2", "signature": "cDI="}}}}})");
  ASSERT_TRUE(m.has_value()) << m.message();
  const ReleaseEntry& entry = m->platforms->at("linux-x86_64");
  // The starting version must match exactly, build metadata included: "1.1.0" finds nothing
  // although "1.1.0+b.2" is listed. A version between the listed ones, and the manifest's own
  // version, find nothing either.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"1.0.0", "https://dl.test/p1"}, {"1.1.0+b.2", "https://dl.test/p2"}, {"1.1.0", std::nullopt},
      {"1.0.1", std::nullopt},         {"2.0.0", std::nullopt}};
  for (const auto& [running, url] : cases) {
    SCOPED_TRACE(running);
    // The parse result is dereferenced unchecked, so each version in the table must be valid.
    auto patch = patch_from(entry, *parse_version(running));
    EXPECT_EQ(patch ? std::optional<std::string>(patch->url) : std::nullopt, url);
    if (patch) {
      // Checks that the signature belongs to the same patch as the URL and was not taken from its
      // neighbour.
      EXPECT_EQ(patch->signature, running == "1.0.0" ? "cDE=" : "cDI=");
    }
  }
}

// What a patch entry says applying it needs: read when it has the right type,
// the entry left out when it has another.
TEST(Manifest, PatchNeeds) {
  struct Case {
    const char* name;
    // Starts with a comma when not empty, because it is pasted in right after the signature's
    // closing quote.
    std::string needs;  // keys added to a patch entry
    bool listed;
    std::optional<std::uint32_t> format;
    std::optional<std::string> zstd;
    std::optional<int> level;
  };
  // A missing field leaves its value unset and the patch listed, while a field of the wrong type
  // or range removes the patch. The numbers sit just past their limits: 4294967296 is one more
  // than an unsigned 32-bit integer holds, and 2147483648 one more than a signed one. A negative
  // value is fine for `level` but not for `format`.
  const std::vector<Case> cases = {
      {"all three", R"(, "format": 2, "zstd": "1.5.4", "level": 3)", true, 2, "1.5.4", 3},
      {"none (a feed of an earlier release script)", "", true, std::nullopt, std::nullopt, std::nullopt},
      {"a negative level", R"(, "level": -5)", true, std::nullopt, std::nullopt, -5},
      {"a format that is text", R"(, "format": "2")", false, {}, {}, {}},
      {"a negative format", R"(, "format": -2)", false, {}, {}, {}},
      {"a format beyond 32 bits", R"(, "format": 4294967296)", false, {}, {}, {}},
      {"a fractional level", R"(, "level": 3.5)", false, {}, {}, {}},
      {"a level beyond 32 bits", R"(, "level": 2147483648)", false, {}, {}, {}},
      {"a zstd that is a number", R"(, "zstd": 154)", false, {}, {}, {}},
      {"a zstd of 33 characters", R"(, "zstd": ")" + std::string(33, '1') + "\"", false, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = read(R"({"version": "2.0.0", "url": "https://dl.test/full", "signature": "c2ln",
        "patches": {"1.0.0": {"url": "https://dl.test/p", "signature": "cDE=")" + c.needs + "}}}");
    // Even a patch with unusable fields must not stop the manifest from being read.
    ASSERT_TRUE(m.has_value()) << m.message();
    auto patch = patch_from(*m->flat, *parse_version("1.0.0"));
    ASSERT_EQ(patch.has_value(), c.listed);
    // A refused patch has no fields to compare, so the empty expectations in those rows are not
    // looked at.
    if (!patch) continue;
    EXPECT_EQ(patch->format, c.format);
    EXPECT_EQ(patch->zstd, c.zstd);
    EXPECT_EQ(patch->level, c.level);
  }
}

// Whether a listed patch is fetched at all: only when this shell reads its
// format and, when it has blocks to compress again, has the libzstd that made it.
TEST(DeltaCompat, TakesOnlyPatchesThisShellCanApply) {
  // Asks the library in use for its version instead of writing one down, so the table holds with
  // whichever libzstd the tests run against.
  const std::string here = ZSTD_versionString();
  struct Case {
    const char* name;
    PatchEntry patch;
    // Unset means the patch can be applied; otherwise this is the exact reason given for refusing
    // it.
    std::optional<std::string> refusal;
  };
  // The libzstd version matters only when there is something to compress again: "0.0.1" is
  // accepted with level 0 and refused with level 3. The format must be equal, so both 2 and 4 are
  // refused where 3 is read. Leaving out any one of format, libzstd or level gives the same
  // message, since the decision needs all three.
  const std::vector<Case> cases = {
      {"made here", {"u", "s", 3, here, 3}, std::nullopt},
      {"another libzstd, nothing to compress again", {"u", "s", 3, "0.0.1", 0}, std::nullopt},
      {"another libzstd", {"u", "s", 3, "0.0.1", 3},
       "the patch was made with libzstd 0.0.1; this shell has libzstd " + here},
      {"an earlier format", {"u", "s", 2, here, 3}, "the patch has format 2; this shell reads format 3"},
      {"a later format", {"u", "s", 4, here, 3}, "the patch has format 4; this shell reads format 3"},
      {"no format", {"u", "s", std::nullopt, here, 3},
       "the feed does not say which patch format and libzstd made the patch"},
      {"no libzstd", {"u", "s", 3, std::nullopt, 3},
       "the feed does not say which patch format and libzstd made the patch"},
      {"no level", {"u", "s", 3, here, std::nullopt},
       "the feed does not say which patch format and libzstd made the patch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto applies = patch_applies_here(c.patch);
    // The message is read only on refusal; a patch that applies is turned into an unset value, so
    // one comparison covers both outcomes.
    EXPECT_EQ(applies ? std::nullopt : std::optional<std::string>(applies.message()), c.refusal);
    // The yes-or-no answer must agree with the detailed one: true exactly when no refusal is
    // expected.
    EXPECT_EQ(take_patch(c.patch, "1.0.0", "2.0.0"), !c.refusal);
  }
}

}  // namespace
}  // namespace ormi::updates
