/*
 * Rewrites relocation entries and pointer words in place, one loop serving both directions.
 * Addresses go through AddressCode, so decoding needs the same site as encoding.
 */
#include "updates/delta_data_filter.hpp"

#include <cstdint>

namespace ormi::updates::delta {
namespace {

constexpr std::uint32_t relative_relocation = 8;  // R_X86_64_RELATIVE

void filter_relocations(std::span<unsigned char> bytes, const CodeSite& site, bool encode) {
  const AddressCode addresses(site);
  std::uint32_t last_place = 0;  // the entry before's, its low 32 bits
  for (std::size_t at = 0; at + 24 <= bytes.size(); at += 24) {
    unsigned char* entry = bytes.data() + at;
    // Places 0x1000, 0x1008, 0x1010 become 0x1000, 8, 8, and decoding sums them up again; unsigned
    // wraparound keeps this exact for unsorted entries too.
    if (encode) {
      const std::uint32_t place = read_u32(entry);
      write_u32(entry, place - last_place);
      last_place = place;
    } else {
      last_place += read_u32(entry);
      write_u32(entry, last_place);
    }
    // The type is never rewritten, so decoding picks the same entries.
    if (read_u32(entry + 8) != relative_relocation) continue;
    unsigned char* addend = entry + 16;
    write_u32(addend, encode ? addresses.encode(read_u32(addend)) : addresses.decode(read_u32(addend)));
  }
}

void filter_pointers(std::span<unsigned char> bytes, const CodeSite& site, bool encode) {
  const AddressCode addresses(site);
  // Starts at the first word whose loaded address is a multiple of 8: an address ending in 3 skips
  // 5 bytes.
  for (std::size_t at = (8 - site.address % 8) % 8; at + 8 <= bytes.size(); at += 8) {
    unsigned char* word = bytes.data() + at;
    // The upper half stays untouched, so both directions select the same words.
    if (read_u32(word + 4) != 0) continue;
    write_u32(word, encode ? addresses.encode(read_u32(word)) : addresses.decode(read_u32(word)));
  }
}

}  // namespace

void encode_relocation_table(std::span<unsigned char> bytes, const CodeSite& site) { filter_relocations(bytes, site, true); }
void decode_relocation_table(std::span<unsigned char> bytes, const CodeSite& site) { filter_relocations(bytes, site, false); }
void encode_pointer_table(std::span<unsigned char> bytes, const CodeSite& site) { filter_pointers(bytes, site, true); }
void decode_pointer_table(std::span<unsigned char> bytes, const CodeSite& site) { filter_pointers(bytes, site, false); }

}  // namespace ormi::updates::delta
