// Reversible filters for the unwind tables of x86-64 programs in a release patch (see
// delta_format.hpp), beside the code filter of delta_code_filter.hpp.
//
// Every function has an entry in .eh_frame (its FDE: where it starts, how long it is, where its
// exception table lies, how to unwind it) and one in the search table of .eh_frame_hdr (where
// it starts and where its FDE lies). A rebuild that moves every function changes every one of
// these fields, though each names the same function as before: the filters write them as the
// code filter writes calls, the start as its label's number, and the rest as what follows
// from the entry before.
//   search table (the entries after .eh_frame_hdr's 12-byte header, 8 bytes each): a start
//       (relative to the header) as its address's code (AddressCode), an FDE's place as its
//       distance from the one before;
//   frame table (.eh_frame's records, walked by their lengths up to a terminator or one that
//       leaves the region): in each FDE, the start (pc-relative) as its address's code, the
//       length as what it lacks of the distance to the next label when the start is a label,
//       and a pc-relative exception table pointer (a four-byte augmentation) as its distance
//       from the one of the FDE before.
// Each rewrite is a bijection whatever the bytes; the fields that decide where records and
// entries lie are never rewritten, so decoding undoes encoding exactly for any input.
#pragma once

#include <span>

#include "updates/delta_code_filter.hpp"

namespace ormi::updates::delta {

// `bytes` are the search table's entries, the site's address that of the first entry (12 bytes
// after the header the entries are relative to).
void encode_search_table(std::span<unsigned char> bytes, const CodeSite& site);
void decode_search_table(std::span<unsigned char> bytes, const CodeSite& site);

// `bytes` are .eh_frame from its start, the site's address that of its first byte.
void encode_frame_table(std::span<unsigned char> bytes, const CodeSite& site);
void decode_frame_table(std::span<unsigned char> bytes, const CodeSite& site);

}  // namespace ormi::updates::delta
