// The layout of a release patch ("ORMI delta"), shared by the tool that makes patches and the
// shell that applies them.
//
// A release AppImage is a runtime followed by a squashfs image whose blocks are separate zstd
// frames, so a small change of one file re-encodes every later block of it. A patch therefore
// describes the new file as a table of segments over the uncompressed content:
//   copy    bytes that stand verbatim in the old file (offset, length)
//   raw     bytes taken from the payload as they are
//   zstd    content taken from the payload and compressed with libzstd's ZSTD_compressCCtx at
//           the given level, which must give exactly the recorded compressed length
// The payload (the content of the raw and zstd segments, in order) is compressed against the
// "reference", the pieces of the old file that no copy segment takes, each raw or decoded when
// it is a zstd frame: whatever left the old file is what the new content most likely came
// from, and the unchanged parts need neither to be decoded nor held twice. It is one zstd
// frame made with the reference as its prefix, or one raw LZMA2 stream made with the reference
// as its preset dictionary (smaller for code, whose changes LZMA2's literals coded against the
// last match take better; the maker uses it up to lzma_payload_limit and keeps the smaller).
//
// Code regions name the parts of the reference and of the payload that hold x86-64 machine
// code or its program's unwind and address tables, with the address they are loaded at, the
// loaded segments of their program, its labels and the length of the region's instruction
// heads: the reference's regions are encoded with delta_code_filter.hpp (code),
// delta_unwind_filter.hpp or delta_data_filter.hpp (the tables) before the payload is decoded
// against it, and the payload's regions are decoded back after it (the maker encoded both). A label table pairs the function starts of
// an old program with those of the new program they became, so that a call to a function
// that moved is written alike in both: reference regions take its old column, payload regions
// its new one.
//
// The patch names the libzstd (its version number, as ZSTD_versionNumber gives it) and the
// level the maker found to reproduce the zstd segments: a shell with another libzstd would
// compress them into other bytes, and refuses the patch before it rebuilds anything.
//
// Little-endian layout:
//   "ORMIDLTA" u32 version(3)
//   u64 base size, 32 bytes BLAKE2b-256 of the base file
//   u64 output size, u64 reference size, u64 payload size
//   u32 libzstd version number, i32 zstd level (0 when there are no zstd segments)
//   u32 payload coding (0 zstd frame, 1 raw LZMA2 stream), u32 LZMA2 dictionary size (0 for
//       zstd; else at least 4096 and at most the reference and payload sizes together, rounded
//       up to 4096)
//   u32 reference pieces, u32 segments, u32 address segments, u32 code regions,
//   u32 label tables, u32 label bytes
//   u64 length of the tables frame
//   the tables frame: one zstd frame that declares and holds exactly these tables, in order
//     pieces:   u8 kind (0 raw, 1 zstd frame), u64 offset, u64 length           (17 bytes each)
//     segments: u8 kind (0 copy, 1 raw, 2 zstd), u64 a, u64 b                   (17 bytes each)
//               copy: a = offset in the base, b = length; raw: b = length;
//               zstd: a = content length, b = compressed length
//     address segments: u64 start, u64 size                                     (16 bytes each)
//     code regions: u8 stream (0 reference, 1 payload), u64 offset, u64 length, u64 address,
//               u32 first address segment, u8 address segments, u32 label table (all ones:
//               none), u32 head bytes, u8 form (0 code, 1 search table, 2 frame table,
//               3 relocation table, 4 pointer table, 5 exception tables)
//                                                                               (39 bytes each)
//               within their stream, in order and disjoint, each at most max_code_region
//     label tables (the label bytes): per table its source (0: the old starts carried, k + 1:
//               read from code region k, a search table in the reference), a count n, then n
//               times the old start's distance from the one before (from 0 for the first; only
//               when carried) and the new start's less that; the source, count and distances as
//               LEB128, the differences zigzag-coded LEB128; both columns strictly increasing
//               and below 2^32
//   the payload frame or stream, up to the end of the patch
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <tuple>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "updates/delta_code_filter.hpp"
#include "updates/delta_except_filter.hpp"

namespace ormi::updates::delta {

inline constexpr std::string_view magic{"ORMIDLTA"};
inline constexpr std::uint32_t format_version = 3;
// Bounds every patch is held to, whoever made it.
inline constexpr std::size_t max_frame_content = std::size_t{1} << 20;  // per zstd frame of the files
inline constexpr std::uint32_t max_pieces = 1u << 20;
inline constexpr std::uint32_t max_segments = 1u << 20;
inline constexpr std::uint32_t max_code_regions = 1u << 20;
inline constexpr std::uint32_t max_address_table = 1u << 16;
inline constexpr std::size_t max_code_region = std::size_t{1} << 20;  // bytes of one region
inline constexpr std::uint32_t max_label_tables = 1u << 16;
inline constexpr std::uint32_t max_label_bytes = 1u << 22;  // also bounds the labels: 2 bytes each at least
inline constexpr std::uint32_t no_labels = UINT32_MAX;
// The labels all code regions name together (each region's filter sorts those of its table).
inline constexpr std::uint64_t max_label_work = std::uint64_t{1} << 26;
// LZMA2 payloads: the largest reference and payload together the maker uses it for (its
// encoder takes about twelve times the dictionary), and the smallest dictionary.
inline constexpr std::size_t lzma_payload_limit = std::size_t{64} << 20;
inline constexpr std::uint32_t min_lzma_dictionary = 4096;
inline constexpr std::size_t hash_bytes = 32;

enum class PieceKind : std::uint8_t { raw = 0, zstd = 1 };
struct Piece {
  PieceKind kind = PieceKind::raw;
  std::uint64_t offset = 0, length = 0;  // in the base file
};

enum class SegmentKind : std::uint8_t { copy = 0, raw = 1, zstd = 2 };
struct Segment {
  SegmentKind kind = SegmentKind::raw;
  std::uint64_t offset = 0;   // copy: in the base file
  std::uint64_t content = 0;  // raw: its length; zstd: the uncompressed length (from the payload)
  std::uint64_t length = 0;   // the bytes it adds to the output
};

enum class PayloadCoding : std::uint8_t { zstd = 0, lzma2 = 1 };

enum class Stream : std::uint8_t { reference = 0, payload = 1 };
// What a region holds: machine code, the search table of .eh_frame_hdr, .eh_frame, RELA
// relocations, or writable data that holds addresses.
enum class RegionForm : std::uint8_t {
  code = 0,
  search_table = 1,
  frame_table = 2,
  relocation_table = 3,
  pointer_table = 4,
  except_table = 5,  // .gcc_except_table: read with its program's .eh_frame and code in the same stream
};
inline constexpr std::uint8_t last_region_form = 5;
struct CodeRegion {
  Stream stream = Stream::payload;
  std::uint64_t offset = 0, length = 0;  // in the stream
  std::uint64_t address = 0;             // where its first byte is loaded
  std::uint32_t first_segment = 0;       // its program's loaded segments in Patch::address_segments
  std::uint8_t segments = 0;
  std::uint32_t labels = no_labels;      // its program's labels: an index into Patch::labels
  std::uint32_t head_bytes = 0;          // as encode_code answered (0 for the tables)
  RegionForm form = RegionForm::code;
};

// A program's function starts before and after, pairwise. The old ones are carried, or read
// from a search table region of the reference (`source`): the starts its entries list, in
// their order; the new ones are carried as differences from those, and known once the old
// ones are (resolve_labels).
struct LabelTable {
  std::vector<std::uint32_t> reference, payload;  // strictly increasing, of equal size
  std::uint32_t source = no_labels;               // a code region's index, or none
  std::vector<std::int64_t> differences;          // of the distances, when read from a source
};

struct Patch {
  std::uint64_t base_size = 0;
  std::array<unsigned char, hash_bytes> base_hash{};
  std::uint64_t output_size = 0, reference_size = 0, payload_size = 0;
  std::uint32_t zstd_version = 0;  // ZSTD_versionNumber() of the maker
  int level = 0;                   // of every zstd segment
  PayloadCoding coding = PayloadCoding::zstd;
  std::uint32_t dictionary = 0;    // LZMA2
  std::vector<Piece> reference;
  std::vector<Segment> segments;
  std::vector<AddressSegment> address_segments;
  std::vector<CodeRegion> code;
  std::vector<LabelTable> labels;
  std::string_view payload_frame;  // into the parsed patch: the zstd frame or LZMA2 stream
};

struct Limits {
  std::uint64_t max_output = 0;  // for the output, the reference and the payload alike
};

// Whether `bytes` start like a patch of this format (the magic), whatever follows.
bool is_delta(std::string_view bytes);

// The patch's header and tables, checked for consistency and against `limits` without looking
// at any base file: every count and size is bounded before anything is allocated for it, the
// segments' lengths add up to the output size and their content to the payload size, copies
// and pieces lie within the base size, the level is libzstd's and frames at most
// max_frame_content, code regions lie in order within their stream and name valid address
// segments and label tables, whose columns are strictly increasing, and the code regions name at
// most max_label_work labels together. Failures name the reason ("the patch is truncated", ...).
shellkit::Result<Patch> parse(std::string_view bytes, const Limits& limits);

// The patch file for `patch` with `payload_frame` at its end.
std::string serialize(const Patch& patch);

// The LZMA2 dictionary for a reference and payload of these sizes: both, rounded up to 4096.
std::uint64_t lzma_dictionary_for(std::uint64_t reference_size, std::uint64_t payload_size);

// The address segments a code region names (valid once parse() accepted the patch).
std::span<const AddressSegment> segments_of(const Patch& patch, const CodeRegion& region);
// Where a code region's code lies, as the filter takes it: its address, segments and labels.
CodeSite site_of(const Patch& patch, const CodeRegion& region);
// The old and new starts of the label tables read from a search table of `reference` (the
// reference before its regions are encoded). Fails when the table does not list as many
// strictly increasing starts as the patch has differences, or the new starts do not rise.
shellkit::Status resolve_labels(Patch& patch, std::string_view reference);
// The starts a search table region lists: `bytes` its entries, at `address`.
std::vector<std::uint32_t> search_table_starts(std::string_view bytes, std::uint64_t address);

// What the exception tables of one stream are read with: for each program (its address
// segments and labels), the functions its frame tables list and its code regions, gathered
// once from the stream's bytes as they stand in the program (before its other regions are
// encoded, after they are decoded), which must outlive it.
class ExceptContext {
 public:
  ExceptContext(const Patch& patch, Stream stream, std::span<const unsigned char> bytes);
  void filter(const CodeRegion& region, std::span<unsigned char> bytes, bool encode) const;

 private:
  struct Program {
    std::vector<UnwoundFunction> functions;
    std::vector<const CodeRegion*> code;  // by address
    std::uint64_t code_bytes = 0;
  };
  std::span<const unsigned char> bytes_;
  std::map<std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>, Program> programs_;
};

// A region's bytes in `stream` (the reference or the payload) encoded by the filter of its form
// (answering the head length), and decoded (false when they cannot be what it made).
// Exception tables are read through `context` (made for the stream before the others are
// encoded and after they are decoded); without one they stay as they are.
std::uint32_t encode_region(const Patch& patch, const CodeRegion& region, std::span<unsigned char> stream,
                            const ExceptContext* context = nullptr);
bool decode_region(const Patch& patch, const CodeRegion& region, std::span<unsigned char> stream,
                   const ExceptContext* context = nullptr);

// libzstd's version as text ("1.5.4") for a ZSTD_versionNumber() value.
std::string zstd_version_text(std::uint32_t number);

}  // namespace ormi::updates::delta
