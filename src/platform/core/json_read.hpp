// Reading JSON that comes from outside (pages, peers, downloads) with bounds on
// its size and nesting. The nesting check runs over the text before any tree is
// built, without recursion, so a hostile input cannot exhaust the stack of the
// parser, of a later copy or of a serialization.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "platform/core/result.hpp"

namespace shellkit {

struct JsonLimits {
  std::size_t max_bytes = 64u << 20;
  std::size_t max_depth = 128;  // nested arrays and objects
};

// The deepest nesting of arrays and objects in `text`, counting only brackets
// outside strings; stops counting once `limit` is passed. Malformed text is
// left to the parser.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Parses `text` into a tree, or fails with "too large", "nested too deeply" or
// "malformed" (the caller puts its own context around these words). Never throws.
Result<nlohmann::json> read_json(std::string_view text, JsonLimits limits = {});
Result<nlohmann::ordered_json> read_ordered_json(std::string_view text, JsonLimits limits = {});

}  // namespace shellkit
