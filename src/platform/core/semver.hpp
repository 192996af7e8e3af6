// Semantic Versioning 2.0.0 versions: reading, writing and ordering.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"

namespace shellkit {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  // Dot-separated identifiers after "-" and after "+"; empty when absent.
  std::vector<std::string> pre_release;
  std::vector<std::string> build;

  // The canonical text, e.g. "1.2.3-rc.1+build.5". SemVer has exactly one
  // spelling per version, so parse(to_string(v)) == v.
  std::string to_string() const;

  // Total order: SemVer precedence first (numeric core, then pre-release, a
  // version without pre-release ranking above the same version with one), and
  // only when that ties, the build metadata (see compare_build below).
  friend std::strong_ordering operator<=>(const Version& a, const Version& b);
  friend bool operator==(const Version& a, const Version& b) {
    return (a <=> b) == std::strong_ordering::equal;
  }
};

// Reads a complete SemVer 2.0.0 version. No leading "v", no surrounding
// whitespace, no leading zeros in numeric parts. The message says what is wrong.
Result<Version> parse_version(std::string_view text);

// SemVer precedence alone: build metadata ignored (1.0.0+a == 1.0.0+b here).
std::strong_ordering compare_precedence(const Version& a, const Version& b);

// The tie-break on build metadata: no metadata ranks lowest; otherwise the
// identifiers are compared left to right, numeric ones by value (then by
// length, so "01" > "1"), numeric below alphanumeric, alphanumeric ones by
// ASCII; a shorter list that is a prefix of a longer one ranks lower.
std::strong_ordering compare_build(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace shellkit
