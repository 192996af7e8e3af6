// Feeds arbitrary patches to the release patch reader and applier, as a hostile
// or broken release feed could: the input is a base file and a patch,
//   u16 base length (little-endian), the base, the patch.
// Whatever the bytes, applying either rebuilds a file within the limits or
// fails with a reason; nothing may crash, hang, throw or allocate past them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "updates/delta_format.hpp"
#include "updates/delta_patch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t base_length = std::min<std::size_t>(data[0] | (std::size_t{data[1]} << 8), size - 2);
  const std::string_view base(reinterpret_cast<const char*>(data) + 2, base_length);
  const std::string_view patch(reinterpret_cast<const char*>(data) + 2 + base_length, size - 2 - base_length);

  constexpr std::size_t limit = std::size_t{1} << 20;
  (void)ormi::updates::delta::parse(patch, {limit});
  auto rebuilt = ormi::updates::apply_patch(ormi::updates::BaseFile::in_memory(base), patch,
                                            {limit, ormi::updates::window_log_for(limit)});
  if (rebuilt && rebuilt->size() > limit) __builtin_trap();
  return 0;
}
