// Feeds arbitrary bytes to the filters of release patches: decoding must give back exactly what
// encoding was given, whatever the bytes, the address, the segments, the labels and the form.
// The input is u32 address (little-endian), u8 segment table (0: none), u8 form and label set
// (form: the low bits modulo the forms; labels: none, or a set in the segments), then the
// region's bytes. An exception table region is given the same bytes as its program's code and
// frame table, so that it finds functions and call sites. The seed cut-short-instruction once
// undid wrongly: an instruction cut short at the end of a region whose bytes a later jump field
// changes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "updates/delta_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ormi::updates::delta;
  if (size < 6) return 0;
  std::uint32_t address = 0;
  std::memcpy(&address, data, 4);
  static const std::vector<AddressSegment> tables[] = {
      {},
      {{0, 0x10000}, {0x11000, 0x190000}, {0x1a4000, 0x48000}, {0x1ec410, 0x4060}},
      {{0x400000, 0x1000}, {0x401000, 0x10000000}},
  };
  static const std::vector<std::uint32_t> label_sets[] = {{}, {0x11000, 0x11010, 0x20000, 0x401000, 0x401100}};
  const auto& segments = tables[data[4] % 3];
  const auto form = static_cast<RegionForm>((data[5] & 0x7f) % (last_region_form + 1));
  const auto& labels = label_sets[data[5] >> 7];
  // The bytes, and the same cut shorter at each of the last 16 bytes: a region ends anywhere.
  for (std::size_t cut = 0; cut < 16 && cut < size - 6; ++cut) {
    const std::size_t length = size - 6 - cut;
    Patch patch;
    patch.address_segments = segments;
    patch.labels = {{labels, labels}};
    const auto count = static_cast<std::uint8_t>(segments.size());
    // The region first in its stream; for exception tables the same bytes twice before it, as
    // the program's code and frame table.
    std::vector<unsigned char> stream(data + 6, data + 6 + length);
    if (form == RegionForm::except_table) {
      stream.insert(stream.end(), data + 6, data + 6 + length);
      stream.insert(stream.end(), data + 6, data + 6 + length);
      patch.code = {{Stream::payload, 0, length, address, 0, count, 0, 0, RegionForm::except_table},
                    {Stream::payload, length, length, address, 0, count, 0, 0, RegionForm::code},
                    {Stream::payload, 2 * length, length, address, 0, count, 0, 0, RegionForm::frame_table}};
    } else {
      patch.code = {{Stream::payload, 0, length, address, 0, count, 0, 0, form}};
    }
    const std::vector<unsigned char> plain = stream;
    const ExceptContext context(patch, Stream::payload, stream);
    patch.code[0].head_bytes = encode_region(patch, patch.code[0], stream, &context);
    if (!decode_region(patch, patch.code[0], stream, &context) || stream != plain) __builtin_trap();
  }
  return 0;
}
