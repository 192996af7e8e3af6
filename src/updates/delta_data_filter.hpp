// Reversible filters for the address tables of x86-64 programs in a release patch (see
// delta_format.hpp), beside the code and unwind filters.
//
// A program's writable data holds the addresses of its functions and data (vtables, function
// tables, the GOT), and its RELA relocations name each such word and the address it gets. A
// rebuild that moves the functions changes them all; the filters write them as the code filter
// writes calls (AddressCode: the label's number for a function start):
//   relocation table (Elf64_Rela entries, 24 bytes each): the place as its distance from the
//       entry before, and the addend of an R_X86_64_RELATIVE entry (its low 32 bits) as its
//       address's code;
//   pointer table (8-byte words from an aligned start): a word whose high 32 bits are zero, its
//       low 32 bits as that address's code.
// Each rewrite is a bijection whatever the bytes (the fields that decide what is rewritten are
// never rewritten), so decoding undoes encoding exactly for any input.
#pragma once

#include <span>

#include "updates/delta_code_filter.hpp"

namespace ormi::updates::delta {

void encode_relocation_table(std::span<unsigned char> bytes, const CodeSite& site);
void decode_relocation_table(std::span<unsigned char> bytes, const CodeSite& site);

void encode_pointer_table(std::span<unsigned char> bytes, const CodeSite& site);
void decode_pointer_table(std::span<unsigned char> bytes, const CodeSite& site);

}  // namespace ormi::updates::delta
