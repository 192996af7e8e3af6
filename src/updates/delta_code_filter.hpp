// A reversible filter for x86-64 machine code in a release patch (see delta_format.hpp).
//
// Rebuilding a program with other compiler settings moves most of its functions and data,
// and every relative address that reaches across a moved part changes: calls, jumps and
// the RIP-relative operands that name data. Compression against the old program then finds
// only short matches. The filter rewrites those fields, instruction by instruction, in a form
// that stays the same when the code around them moves:
//   calls (E8) and RIP-relative operands: the address they name, made relative to the start
//       of the loaded segment it lies in (a data reference keeps its value when the code
//       before the data grows), the segments laid out at fixed canonical places;
//   jumps and conditional jumps (EB, E9, 70-7F, 0F 80-8F): the number of instructions
//       they jump over instead of the bytes, within the filtered region.
// Each rewrite is a bijection of the field's values (whatever the bytes, code or not), and
// instruction lengths never depend on the rewritten fields, so decode() undoes encode()
// exactly for any input: the filter can make a patch larger, never wrong.
//
// The instruction decoder finds lengths and the positions of displacement and relative
// fields only; it follows the encoding rules of x86-64 and never depends on anything but the
// bytes, so the maker and every shell that applies its patch see the same instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace ormi::updates::delta {

// A loaded segment of the program a region belongs to: its address and size in memory.
struct AddressSegment {
  std::uint64_t start = 0, size = 0;
};

// The most loaded segments a region's program may name, each at most 2^28 bytes and all of
// them below 2^32: every segment gets a canonical place at (index + 1) * 2^28.
inline constexpr std::size_t max_address_segments = 15;
inline constexpr std::uint64_t max_address_segment_size = std::uint64_t{1} << 28;

// Whether `segments` can be used: at most max_address_segments, each non-empty and at most
// max_address_segment_size, sorted, disjoint and ending at or below 2^32.
bool valid_address_segments(std::span<const AddressSegment> segments);

// Rewrites the code in `bytes`, loaded at `address`, in place (segments: valid ones, or none
// for addresses taken as they are).
void encode_code(std::span<unsigned char> bytes, std::uint64_t address, std::span<const AddressSegment> segments);
// Undoes encode_code with the same address and segments.
void decode_code(std::span<unsigned char> bytes, std::uint64_t address, std::span<const AddressSegment> segments);

// One instruction as the filter sees it: its length (1 for bytes that are no instruction, 0
// for one that `available` cuts short) and the field the filter rewrites, if any. A region's
// instructions are decoded from its start up to the first one it cuts short.
enum class FieldKind : std::uint8_t { none, call, jump, rip };
struct Instruction {
  std::uint8_t length = 1;
  FieldKind kind = FieldKind::none;
  std::uint8_t field_at = 0, field_size = 0;  // within the instruction
};
Instruction decode_instruction(const unsigned char* at, std::size_t available);

}  // namespace ormi::updates::delta
