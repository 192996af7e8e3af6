// A reversible filter for the exception tables of x86-64 programs in a release patch (see
// delta_format.hpp), beside the code and unwind filters.
//
// A function's exception table (its LSDA in .gcc_except_table) lists call sites: where each
// starts, how long it is and where its landing pad lies, as byte offsets from the function's
// start (LEB128). A rebuild that allocates other registers changes most of these offsets
// though the calls stay where they were among the function's instructions: the filter writes
// each as the place of the instruction it names on the scale the code filter counts jumps in
// (or as its number where the places do not fit the field), relative to the function's start
// (the length relative to the site's start), for the functions whose FDE names the table and
// whose code is at hand. Each rewrite keeps the field's LEB128 length and is a bijection of
// the values of that length; the bytes that decide where fields lie are never rewritten.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace ormi::updates::delta {

// A function as its FDE tells: where it starts, its size and its exception table (0: none).
struct UnwoundFunction {
  std::uint32_t start = 0, size = 0, table = 0;
};

// The FDEs of .eh_frame (as it stands in the program, not encoded) loaded at `address`.
std::vector<UnwoundFunction> unwound_functions(std::span<const unsigned char> frame_table, std::uint64_t address);

// Where an exception table at `at` in `bytes` ends its call sites, or 0 when it is not one
// the filter reads (call sites in LEB128, no landing pad base).
std::size_t call_sites_end(std::span<const unsigned char> bytes, std::size_t at);

// The code of a function (start and size) as it stands in the program, or none when it is not
// at hand.
using CodeAt = std::function<std::span<const unsigned char>(std::uint32_t start, std::uint32_t size)>;

// `bytes` are exception tables loaded at `address`. Functions are decoded for their tables up to
// `budget` bytes of code in all; the tables after that stay as they are.
void encode_except_table(std::span<unsigned char> bytes, std::uint64_t address,
                         const std::vector<UnwoundFunction>& functions, const CodeAt& code, std::uint64_t budget);
void decode_except_table(std::span<unsigned char> bytes, std::uint64_t address,
                         const std::vector<UnwoundFunction>& functions, const CodeAt& code, std::uint64_t budget);

}  // namespace ormi::updates::delta
