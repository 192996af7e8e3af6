// A reversible filter for x86-64 machine code in a release patch (see delta_format.hpp).
//
// Rebuilding a program with other compiler settings moves most of its functions and data,
// changes the registers and the stack slots of most instructions, and every relative address
// that reaches across a moved part changes: calls, jumps and the RIP-relative operands that
// name data. Compression against the old program then finds only short matches. The filter
// works in two steps.
//
// Fields: it rewrites the relative fields, instruction by instruction, in a form that stays the
// same when the code around them moves:
//   calls (E8) and RIP-relative operands: the address they name, made relative to the start
//       of the loaded segment it lies in (a data reference keeps its value when the code
//       before the data grows), the segments laid out at fixed canonical places; an address
//       that is one of the region's labels (its program's function starts, which the patch
//       carries for the old and the new program alike) is written as the label's number;
//   jumps and conditional jumps (EB, E9, 70-7F, 0F 80-8F): where the target lies counted in
//       branches (jumps, calls and returns) and in the instructions after the last of them,
//       padding not counted, instead of the bytes (a rebuild that allocates other registers
//       changes instructions within blocks far more often than the blocks).
// Each rewrite is a bijection of the field's values (whatever the bytes, code or not), and
// instruction lengths never depend on the rewritten fields.
//
// Streams: then it gathers the bytes of each kind: first the heads of the instructions
// (prefixes, opcode, ModRM, SIB and one-byte displacements) and the bytes after the last whole
// instruction, then the four-byte displacements, the RIP-relative operands, the one-byte and
// the longer immediates, the short jumps, the near jumps and the calls, each in the order of
// the instructions. Opcodes and registers then stand beside those of the old program's code,
// and the relative fields beside theirs. The heads alone tell how long each instruction's
// other fields are, so the head bytes' length is all that undoing it needs.
//
// Decoding undoes encoding exactly for any input: the filter can make a patch larger, never
// wrong. Decoding bytes that no encoding gave fails (the stream lengths do not add up) or
// gives other bytes, never reads or writes beyond the region.
//
// The instruction decoder finds lengths and the positions of displacement and relative
// fields only; it follows the encoding rules of x86-64 and never depends on anything but the
// bytes, so the maker and every shell that applies its patch see the same instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace ormi::updates::delta {

// A loaded segment of the program a region belongs to: its address and size in memory.
struct AddressSegment {
  std::uint64_t start = 0, size = 0;
};

// The most loaded segments a region's program may name, each at most 2^28 bytes and all of
// them below 2^32: every segment gets a canonical place at (index + 1) * 2^28.
inline constexpr std::size_t max_address_segments = 15;
inline constexpr std::uint64_t max_address_segment_size = std::uint64_t{1} << 28;

// The little-endian 32-bit field at `at`, read and written (the table filters' fields).
inline std::uint32_t read_u32(const unsigned char* at) {
  return std::uint32_t{at[0]} | std::uint32_t{at[1]} << 8 | std::uint32_t{at[2]} << 16 | std::uint32_t{at[3]} << 24;
}
inline void write_u32(unsigned char* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Whether `segments` can be used: at most max_address_segments, each non-empty and at most
// max_address_segment_size, sorted, disjoint and ending at or below 2^32.
bool valid_address_segments(std::span<const AddressSegment> segments);

// Whether `labels` can be used: strictly increasing.
bool valid_labels(std::span<const std::uint32_t> labels);

// Where a region's code lies: the address its first byte is loaded at, its program's loaded
// segments (valid ones, or none for addresses taken as they are) and labels (valid ones).
struct CodeSite {
  std::uint64_t address = 0;
  std::span<const AddressSegment> segments;
  std::span<const std::uint32_t> labels;
};

// A bijection of the integers from `min` on (as far as the caller's range goes): the sorted
// values from(0) < from(1) < ... < from(count - 1) go to to(0) < ... < to(count - 1), and every
// other value keeps its order among the others. Both lists lie within the range.
template <class From, class To>
inline std::int64_t map_sorted(std::int64_t value, std::int64_t count, std::int64_t min, From from, To to) {
  std::int64_t lo = 0, hi = count;  // the first from() at or above the value
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (from(mid) < value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo < count && from(lo) == value) return to(lo);
  const std::int64_t rank = (value - min) - lo;  // among the values that are in no from()
  // The value of that rank among those in no to(): past every to() whose offset from min,
  // less the to() before it, is at most the rank.
  lo = 0;
  hi = count;
  while (lo < hi) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if ((to(mid) - min) - mid <= rank) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return min + rank + lo;
}

// The addresses of a site as calls and RIP-relative operands are written: each address at the
// canonical place of its segment, the labels' places numbered from 0 and every other value in
// order after them; a bijection of the 32-bit values. (The unwind tables' filters write the
// function starts they hold alike.)
class AddressCode {
 public:
  explicit AddressCode(const CodeSite& site);
  std::uint32_t encode(std::uint32_t address) const;
  std::uint32_t decode(std::uint32_t code) const;
  // The number of the label at `address`, or the number of labels when it is none.
  std::size_t label_of(std::uint32_t address) const;

 private:
  CodeSite site_;
  std::vector<std::uint32_t> places_;  // the labels' canonical places, sorted
};

// Rewrites the code in `bytes` in place; answers the length of its heads.
std::uint32_t encode_code(std::span<unsigned char> bytes, const CodeSite& site);
// Undoes encode_code with the same site and the head length it answered; false when the
// bytes cannot be what it made.
bool decode_code(std::span<unsigned char> bytes, const CodeSite& site, std::uint32_t head_bytes);

// The two steps on their own: the fields rewritten in place (undone by decode_fields with the
// same site), and the streams gathered (answering the head length) and put back.
void encode_fields(std::span<unsigned char> bytes, const CodeSite& site);
void decode_fields(std::span<unsigned char> bytes, const CodeSite& site);
std::uint32_t split_streams(std::span<unsigned char> bytes);
bool join_streams(std::span<unsigned char> bytes, std::uint32_t head_bytes);

// The instruction starts of `bytes` (up to the first one it cuts short) and the place of each
// on the scale jumps are counted in, with one more place for the end.
void instruction_places(std::span<const unsigned char> bytes, std::vector<std::uint32_t>& starts,
                        std::vector<std::uint32_t>& places);

// One instruction as the filter sees it: its length (1 for bytes that are no instruction, 0
// for one that `available` cuts short) and the field the filter rewrites, if any (a relative
// field where an instruction has both). A region's instructions are decoded from its start up
// to the first one it cuts short.
enum class FieldKind : std::uint8_t { none, call, jump, rip };
struct Instruction {
  std::uint8_t length = 1;
  FieldKind kind = FieldKind::none;
  std::uint8_t field_at = 0, field_size = 0;  // within the instruction
};
Instruction decode_instruction(const unsigned char* at, std::size_t available);

}  // namespace ormi::updates::delta
