// Feeds arbitrary bytes to the x86-64 code filter of release patches: decoding must give back
// exactly what encoding was given, whatever the bytes, the address and the segments. The input
// is u32 address (little-endian), u8 segment table (0: none), then the code. The seed
// cut-short-instruction once undid wrongly: an instruction cut short at the end of a region
// whose bytes a later jump field changes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "updates/delta_code_filter.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ormi::updates::delta;
  if (size < 5) return 0;
  std::uint32_t address = 0;
  std::memcpy(&address, data, 4);
  static const std::vector<AddressSegment> tables[] = {
      {},
      {{0, 0x10000}, {0x11000, 0x190000}, {0x1a4000, 0x48000}, {0x1ec410, 0x4060}},
      {{0x400000, 0x1000}, {0x401000, 0x10000000}},
  };
  const auto& segments = tables[data[4] % 3];
  // The code, and the same cut shorter at each of the last 16 bytes: a region ends anywhere.
  for (std::size_t cut = 0; cut < 16 && cut < size - 5; ++cut) {
    const std::vector<unsigned char> code(data + 5, data + size - cut);
    std::vector<unsigned char> filtered = code;
    const CodeSite site{address, segments, {}};
    const std::uint32_t heads = encode_code(filtered, site);
    if (!decode_code(filtered, site, heads) || filtered != code) __builtin_trap();
  }
  return 0;
}
