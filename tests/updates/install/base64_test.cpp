/*
 * Checks the Base64 codec in both directions and the UTF-8 validator, mostly from tables of
 * literal input and expected result. Valid Base64 is decoded and encoded back, while malformed
 * text must fail with an exact message that names the kind of error and, for a bad symbol, its
 * offset. The UTF-8 table pairs byte sequences at the edges of the encoding with a plain verdict.
 */
#include <gtest/gtest.h>

#include "updates/base64.hpp"
#include "platform/core/utf8.hpp"

namespace ormi::updates {
namespace {

struct Vector {
  std::string_view plain;
  std::string_view encoded;
};

// RFC 4648, section 10.
constexpr Vector rfc_vectors[] = {
    {"", ""},         {"f", "Zg=="},        {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST(Base64, DecodesAndEncodesTheRfcVectors) {
  for (const auto& v : rfc_vectors) {
    auto decoded = base64_decode(v.encoded);
    ASSERT_TRUE(decoded) << v.encoded << ": " << decoded.message();
    EXPECT_EQ(*decoded, v.plain);
    EXPECT_EQ(base64_encode(v.plain), v.encoded);
  }
}

// 256 bytes are 85 groups of three and one byte over, so the padded path runs as well. '+' and '/'
// are the two symbols in which the standard and the URL-safe alphabets differ.
TEST(Base64, UsesTheStandardAlphabetForAllByteValues) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  std::string encoded = base64_encode(all);
  EXPECT_NE(encoded.find('+'), std::string::npos);
  EXPECT_NE(encoded.find('/'), std::string::npos);
  auto decoded = base64_decode(encoded);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, all);
}

struct Rejected {
  std::string_view input;
  std::string_view message;
};

TEST(Base64, RejectsTextOutsideTheStrictForm) {
  // One symbol beyond a full group carries six bits, too few for a byte, hence the length error
  // for "Zm9vY". In "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte; g,
  // 32, leaves them zero. Accepting both would give one byte two spellings.
  const Rejected cases[] = {
      {"Zg", "Invalid base64 padding"},                        // padding required
      {"Zm8", "Invalid base64 padding"},
      {"Zg=", "Invalid base64 padding"},
      {"Zm8==", "Invalid base64 padding"},
      {"Zm9v=", "Invalid base64 padding"},
      {"Zm9vY", "Invalid base64 length"},
      {"Zh==", "Invalid base64 last symbol at offset 1"},      // non-zero unused bits
      {"Zm9=", "Invalid base64 last symbol at offset 2"},
      {"Zm9v\n", "Invalid base64 symbol 0x0A at offset 4"},     // no whitespace, not even a newline
      {"Zm 9v", "Invalid base64 symbol 0x20 at offset 2"},
      {"Zm-_", "Invalid base64 symbol '-' at offset 2"},       // URL-safe alphabet
      {"Zg==Zg==", "Invalid base64 symbol '=' at offset 2"},   // padding in the middle
      {"Zm9v%A==", "Invalid base64 symbol '%' at offset 4"},
      {"Zg==\x80", "Invalid base64 symbol 0x80 at offset 4"},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode(c.input);
    ASSERT_FALSE(decoded) << c.input;
    EXPECT_EQ(decoded.message(), c.message) << c.input;
  }
}

struct Utf8Case {
  std::string_view bytes;
  bool valid;
};

TEST(Utf8, AcceptsWellFormedAndRejectsIllFormedSequences) {
  const Utf8Case cases[] = {
      {"", true},
      {"plain ASCII\n", true},
      {"\xC3\xA9", true},                  // é
      {"\xE2\x82\xAC", true},              // €
      {"\xF0\x9F\x98\x80", true},          // U+1F600
      {"\xF4\x8F\xBF\xBF", true},          // U+10FFFF
      {"\xED\x9F\xBF", true},              // U+D7FF, just below the surrogates
      {"\x80", false},                     // lone continuation byte
      {"\xC3", false},                     // truncated
      {"\xE2\x82", false},
      {"\xC0\xAF", false},                 // overlong "/"
      {"\xC1\xBF", false},
      {"\xE0\x80\xAF", false},             // overlong, three bytes
      {"\xF0\x80\x80\xAF", false},         // overlong, four bytes
      {"\xED\xA0\x80", false},             // U+D800 surrogate
      {"\xF4\x90\x80\x80", false},         // U+110000
      {"\xF5\x80\x80\x80", false},
      {"\xFF", false},
      {"\xC3\x28", false},                 // bad continuation
      {std::string_view("a\0b", 3), true},  // NUL is a character like any other
  };
  // The explicit length in the last case keeps the bytes after the NUL, and PrintToString makes
  // ill-formed bytes readable in a failure.
  for (const auto& c : cases) EXPECT_EQ(shellkit::is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace ormi::updates
