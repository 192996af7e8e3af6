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
// code, with the address they are loaded at and the loaded segments of their program: the
// reference's regions are encoded with delta_code_filter.hpp before the payload is decoded
// against it, and the payload's regions are decoded back after it (the maker encoded both).
//
// The patch names the libzstd (its version number, as ZSTD_versionNumber gives it) and the
// level the maker found to reproduce the zstd segments: a shell with another libzstd would
// compress them into other bytes, and refuses the patch before it rebuilds anything.
//
// Little-endian layout:
//   "ORMIDLTA" u32 version(2)
//   u64 base size, 32 bytes BLAKE2b-256 of the base file
//   u64 output size, u64 reference size, u64 payload size
//   u32 libzstd version number, i32 zstd level (0 when there are no zstd segments)
//   u32 payload coding (0 zstd frame, 1 raw LZMA2 stream), u32 LZMA2 dictionary size (0 for
//       zstd; else at least 4096 and at most the reference and payload sizes together, rounded
//       up to 4096)
//   u32 reference pieces, u32 segments, u32 address segments, u32 code regions
//   u64 length of the tables frame
//   the tables frame: one zstd frame that declares and holds exactly these tables, in order
//     pieces:   u8 kind (0 raw, 1 zstd frame), u64 offset, u64 length           (17 bytes each)
//     segments: u8 kind (0 copy, 1 raw, 2 zstd), u64 a, u64 b                   (17 bytes each)
//               copy: a = offset in the base, b = length; raw: b = length;
//               zstd: a = content length, b = compressed length
//     address segments: u64 start, u64 size                                     (16 bytes each)
//     code regions: u8 stream (0 reference, 1 payload), u64 offset, u64 length, u64 address,
//               u32 first address segment, u8 address segments                  (30 bytes each)
//               within their stream, in order and disjoint, each at most max_code_region
//   the payload frame or stream, up to the end of the patch
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "updates/delta_code_filter.hpp"

namespace ormi::updates::delta {

inline constexpr std::string_view magic{"ORMIDLTA"};
inline constexpr std::uint32_t format_version = 2;
// Bounds every patch is held to, whoever made it.
inline constexpr std::size_t max_frame_content = std::size_t{1} << 20;  // per zstd frame of the files
inline constexpr std::uint32_t max_pieces = 1u << 20;
inline constexpr std::uint32_t max_segments = 1u << 20;
inline constexpr std::uint32_t max_code_regions = 1u << 20;
inline constexpr std::uint32_t max_address_table = 1u << 16;
inline constexpr std::size_t max_code_region = std::size_t{1} << 20;  // bytes of one region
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
struct CodeRegion {
  Stream stream = Stream::payload;
  std::uint64_t offset = 0, length = 0;  // in the stream
  std::uint64_t address = 0;             // where its first byte is loaded
  std::uint32_t first_segment = 0;       // its program's loaded segments in Patch::address_segments
  std::uint8_t segments = 0;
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
// segments. Failures name the reason ("the patch is truncated", ...).
shellkit::Result<Patch> parse(std::string_view bytes, const Limits& limits);

// The patch file for `patch` with `payload_frame` at its end.
std::string serialize(const Patch& patch);

// The LZMA2 dictionary for a reference and payload of these sizes: both, rounded up to 4096.
std::uint64_t lzma_dictionary_for(std::uint64_t reference_size, std::uint64_t payload_size);

// The address segments a code region names (valid once parse() accepted the patch).
std::span<const AddressSegment> segments_of(const Patch& patch, const CodeRegion& region);

// libzstd's version as text ("1.5.4") for a ZSTD_versionNumber() value.
std::string zstd_version_text(std::uint32_t number);

}  // namespace ormi::updates::delta
