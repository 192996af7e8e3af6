/*
 * Rewrites both unwind tables in place, one loop per table, with an `encode` flag choosing the
 * direction. Both directions must see the same plain values at each step: the running `last_fde`
 * and `last_lsda` hold plain values, and a decoded start is recovered before anything is derived
 * from it. Sums and differences are unsigned 32-bit, so they wrap and still undo each other.
 */
#include "updates/delta_unwind_filter.hpp"

#include <cstdint>

namespace ormi::updates::delta {
namespace {

constexpr std::uint32_t search_header = 12;

void filter_search_table(std::span<unsigned char> bytes, const CodeSite& site, bool encode) {
  const AddressCode addresses(site);
  const auto base = static_cast<std::uint32_t>(site.address - search_header);
  std::uint32_t last_fde = 0;  // the entry before's, as it stands in the table
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    unsigned char* start = bytes.data() + at;
    unsigned char* fde = start + 4;
    if (encode) {
      write_u32(start, addresses.encode(base + read_u32(start)));
      // Read before the field is overwritten, since the next entry's difference needs it. Places
      // 0x500, 0x518, 0x530 become 0x500, 0x18, 0x18, and decoding adds them up again.
      const std::uint32_t plain = read_u32(fde);
      write_u32(fde, plain - last_fde);
      last_fde = plain;
    } else {
      write_u32(start, addresses.decode(read_u32(start)) - base);
      last_fde += read_u32(fde);
      write_u32(fde, last_fde);
    }
  }
}

void filter_frame_table(std::span<unsigned char> bytes, const CodeSite& site, bool encode) {
  const AddressCode addresses(site);
  const auto address = static_cast<std::uint32_t>(site.address);
  std::uint32_t last_lsda = 0;  // the FDE before's exception table, as an address
  for (std::size_t at = 0; bytes.size() - at >= 8;) {
    unsigned char* record = bytes.data() + at;
    const std::uint32_t length = read_u32(record);
    if (length == 0 || length == UINT32_MAX || length > bytes.size() - at - 4) break;
    // Moved on before any `continue`, so skipped records still advance the walk; the length check
    // above keeps `at` within the region.
    at += 4 + std::size_t{length};
    if (read_u32(record + 4) == 0 || length < 12) continue;  // a CIE, or an FDE too short to hold a start
    // The start, pc-relative, and the length.
    const std::uint32_t start_at = address + static_cast<std::uint32_t>(record + 8 - bytes.data());
    std::uint32_t start;
    if (encode) {
      start = start_at + read_u32(record + 8);
      write_u32(record + 8, addresses.encode(start));
    } else {
      start = addresses.decode(read_u32(record + 8));
      write_u32(record + 8, start - start_at);
    }
    const std::size_t label = addresses.label_of(start);
    // The last label has no next one to measure against, so its length field stays as it is. With
    // labels 0x40 apart, a length of 0x3d becomes 3, and 0x40 - 3 gives 0x3d back.
    if (label + 1 < site.labels.size()) {
      const std::uint32_t room = site.labels[label + 1] - site.labels[label];
      write_u32(record + 12, room - read_u32(record + 12));  // its own inverse
    }
    // A four-byte augmentation: the exception table, pc-relative.
    if (length < 17 || record[16] != 4) continue;
    // The pointer counts from its own field, so it is made an address before two FDEs' tables are
    // compared.
    const std::uint32_t lsda_at = address + static_cast<std::uint32_t>(record + 17 - bytes.data());
    if (encode) {
      const std::uint32_t lsda = lsda_at + read_u32(record + 17);
      write_u32(record + 17, lsda - last_lsda);
      last_lsda = lsda;
    } else {
      last_lsda += read_u32(record + 17);
      write_u32(record + 17, last_lsda - lsda_at);
    }
  }
}

}  // namespace

void encode_search_table(std::span<unsigned char> bytes, const CodeSite& site) { filter_search_table(bytes, site, true); }
void decode_search_table(std::span<unsigned char> bytes, const CodeSite& site) { filter_search_table(bytes, site, false); }
void encode_frame_table(std::span<unsigned char> bytes, const CodeSite& site) { filter_frame_table(bytes, site, true); }
void decode_frame_table(std::span<unsigned char> bytes, const CodeSite& site) { filter_frame_table(bytes, site, false); }

}  // namespace ormi::updates::delta
