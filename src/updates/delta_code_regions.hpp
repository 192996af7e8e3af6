// Where the x86-64 programs of a release lie in its zstd frames, for the patch maker: the code
// that delta_code_filter.hpp encodes, and the loaded segments its addresses fall in.
//
// A squashfs image stores a file's blocks one after another, each a frame of the block size
// but the last, and packs small files whole into shared fragment blocks. So a program is
// found where a frame's content holds an ELF header (x86-64, 64-bit, little-endian) whose
// program headers lie in that frame; when the header starts the frame the program goes on in
// the frames that follow it in the file, as long as each before them held a whole block. Its
// executable segments, where those frames hold them, are its code. Anything this takes for a
// program that is none only makes the patch a little larger: the filter is undone exactly
// whatever the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "updates/delta_code_filter.hpp"
#include "updates/delta_format.hpp"

namespace ormi::updates::delta {

// A frame of the file: where it lies in the file and what it decodes to.
struct FrameView {
  std::uint64_t offset = 0, length = 0;
  std::string_view content;
};

// A stretch of code in one frame's content.
struct CodePiece {
  std::size_t frame = 0;                 // index into the frames given
  std::uint64_t offset = 0, length = 0;  // within that frame's content
  std::uint64_t address = 0;             // where its first byte is loaded
  std::size_t program = 0;               // index into CodeMap::programs
  RegionForm form = RegionForm::code;
};

struct CodeMap {
  std::vector<std::vector<AddressSegment>> programs;  // each program's loaded segments (maybe none)
  std::vector<std::vector<std::uint32_t>> starts;     // each program's function starts, sorted (maybe none)
  std::vector<CodePiece> pieces;                      // by frame, then offset; disjoint
};

// The label table for an old program's function starts and a new one's: the starts of the
// functions that kept their size at either end, pairwise, and those between pairwise when
// there are as many of them on both sides (a rebuild that resizes every function keeps their
// order). Both columns strictly increasing.
void pair_starts(const std::vector<std::uint32_t>& old_starts, const std::vector<std::uint32_t>& new_starts,
                 std::vector<std::uint32_t>& old_labels, std::vector<std::uint32_t>& new_labels);

// The code in `frames`, given in file order.
CodeMap find_code(const std::vector<FrameView>& frames);

}  // namespace ormi::updates::delta
