#include "platform/core/json_read.hpp"

namespace shellkit {

std::size_t json_nesting_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > deepest) {
          deepest = depth;
          if (deepest > limit) return deepest;
        }
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return deepest;
}

namespace {

template <class Json>
Result<Json> read(std::string_view text, JsonLimits limits) {
  if (text.size() > limits.max_bytes) return fail("too large");
  if (json_nesting_depth(text, limits.max_depth) > limits.max_depth) return fail("nested too deeply");
  Json value = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return fail("malformed");
  return value;
}

}  // namespace

Result<nlohmann::json> read_json(std::string_view text, JsonLimits limits) {
  return read<nlohmann::json>(text, limits);
}

Result<nlohmann::ordered_json> read_ordered_json(std::string_view text, JsonLimits limits) {
  return read<nlohmann::ordered_json>(text, limits);
}

}  // namespace shellkit
