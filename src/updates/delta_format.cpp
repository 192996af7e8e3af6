/*
 * Turns a patch's bytes into a checked Patch and writes a Patch back in the same field order.
 * Parsing goes strictly forward: the magic, the fixed header, the piece table, the segment table,
 * and whatever remains is the payload frame. One cursor is handed from step to step, and each step
 * relies on the checks before it, since the cursor tests no bounds itself. The tables are
 * validated against the sizes read from the header; the payload frame is neither decoded nor
 * examined here.
 */
#include "updates/delta_format.hpp"

#include <cstring>

#include <zstd.h>

namespace ormi::updates::delta {
namespace {

// The fixed part including the magic: 84 bytes with a 32-byte hash. It must change together with
// read_header and serialize, because parse tests this length once and the header is then read
// unchecked.
constexpr std::size_t header_bytes = 8 + 4 + 8 + hash_bytes + 8 + 8 + 8 + 4 + 4;
constexpr std::size_t piece_bytes = 1 + 8 + 8;
constexpr std::size_t segment_bytes = 1 + 8 + 8 + 4;

// A forward cursor over the patch. Neither u nor take checks what is left, so callers must have
// established the length beforehand: parse for the header, read_header for both tables.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::uint64_t u(int width) {
    std::uint64_t v = 0;
    // Lowest byte first, whatever the host's byte order: 34 12 reads as 0x1234. Without the cast
    // to unsigned char, a byte of 0x80 or more could sign-extend and set all the higher bits.
    for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
    at_ += width;
    return v;
  }
  void take(void* into, std::size_t n) {
    std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
  }
  std::size_t left() const { return bytes_.size() - at_; }
  std::string_view rest() const { return bytes_.substr(at_); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// The inverse of Reader::u. Bytes above `width` are dropped silently, so the value has to fit.
void put(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// a + b, or false when it would pass `limit`.
bool add_within(std::uint64_t& sum, std::uint64_t add, std::uint64_t limit) {
  // Testing `add` first keeps limit - add from wrapping, and the sum itself is never formed before
  // it is known to fit. With limit 100 and sum 90, adding 11 fails because 90 > 89; `sum` is then
  // unchanged.
  if (add > limit || sum > limit - add) return false;
  sum += add;
  return true;
}

}  // namespace

bool is_delta(std::string_view bytes) { return bytes.substr(0, magic.size()) == magic; }

namespace {

// The header: version, sizes within the limit and counts within theirs, whose tables the
// patch must hold.
shellkit::Status read_header(Reader& in, Patch& p, std::uint32_t& pieces, std::uint32_t& segments, const Limits& limits) {
  if (const auto version = in.u(4); version != format_version) {
    return shellkit::fail("the patch has format version " + std::to_string(version) + ", not " +
                          std::to_string(format_version));
  }
  p.base_size = in.u(8);
  in.take(p.base_hash.data(), hash_bytes);
  p.output_size = in.u(8);
  p.reference_size = in.u(8);
  p.payload_size = in.u(8);
  pieces = static_cast<std::uint32_t>(in.u(4));
  segments = static_cast<std::uint32_t>(in.u(4));
  for (const auto& [size, what] : {std::pair{p.output_size, "rebuilds"}, std::pair{p.reference_size, "refers to"},
                                   std::pair{p.payload_size, "carries"}}) {
    if (size > limits.max_output) {
      return shellkit::fail("the patch " + std::string(what) + " " + std::to_string(size) +
                            " bytes, more than the limit of " + std::to_string(limits.max_output));
    }
  }
  if (pieces > max_pieces || segments > max_segments) {
    return shellkit::fail("the patch has " + std::to_string(pieces) + " reference pieces and " +
                          std::to_string(segments) + " segments, more than " + std::to_string(max_segments));
  }
  // Both counts are bounded by now, so the products cannot overflow. This check also covers every
  // read in read_pieces and read_segments, and keeps their reserve calls in proportion to the
  // bytes really present.
  if (in.left() < std::uint64_t{pieces} * piece_bytes + std::uint64_t{segments} * segment_bytes) {
    return shellkit::fail("the patch is truncated");
  }
  return {};
}

shellkit::Status read_pieces(Reader& in, Patch& p, std::uint32_t count) {
  const std::uint64_t largest_frame = ZSTD_compressBound(max_frame_content);
  std::uint64_t raw = 0;
  p.reference.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Piece piece;
    const auto kind = in.u(1);
    piece.offset = in.u(8);
    piece.length = in.u(8);
    if (kind > 1) return shellkit::fail("the patch has a reference piece of unknown kind");
    piece.kind = static_cast<PieceKind>(kind);
    // Written as a subtraction because offset + length could wrap around 64 bits. With a base of
    // 100 bytes, offset 90 allows a length of at most 10.
    if (piece.length == 0 || piece.offset > p.base_size || piece.length > p.base_size - piece.offset) {
      return shellkit::fail("a reference piece lies outside the base file");
    }
    if (piece.kind == PieceKind::zstd && piece.length > largest_frame) {
      return shellkit::fail("a reference frame is larger than " + std::to_string(largest_frame) + " bytes");
    }
    // Only raw pieces count here, as their length is what they add to the reference. A zstd
    // piece's length is its compressed size, which says nothing exact about its decoded size.
    if (piece.kind == PieceKind::raw && !add_within(raw, piece.length, p.reference_size)) {
      return shellkit::fail("the reference pieces hold more than the reference size");
    }
    p.reference.push_back(piece);
  }
  return {};
}

// One segment's fields, checked for what its kind allows.
shellkit::Result<Segment> read_segment(Reader& in, const Patch& p) {
  Segment s;
  const auto kind = in.u(1);
  const std::uint64_t a = in.u(8), b = in.u(8);
  // The conversion through 32 unsigned bits restores the sign: 0xffffffff becomes -1, and libzstd
  // does have negative levels.
  s.level = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.u(4)));
  if (kind > 2) return shellkit::fail("the patch has a segment of unknown kind");
  s.kind = static_cast<SegmentKind>(kind);
  s.length = b;
  if (b == 0) return shellkit::fail("the patch has an empty segment");
  switch (s.kind) {
    // `content` stays 0 for a copy, so it adds to the output total but takes nothing from the
    // payload.
    case SegmentKind::copy:
      if (a > p.base_size || b > p.base_size - a) return shellkit::fail("a copy segment lies outside the base file");
      s.offset = a;
      break;
    case SegmentKind::raw:
      s.content = b;
      break;
    case SegmentKind::zstd:
      // `a` is bounded before ZSTD_compressBound is asked about it; that bound then caps the
      // compressed length `b`.
      if (a == 0 || a > max_frame_content || b > ZSTD_compressBound(a)) {
        return shellkit::fail("a zstd segment is larger than " + std::to_string(max_frame_content) + " bytes");
      }
      if (s.level < ZSTD_minCLevel() || s.level > ZSTD_maxCLevel()) {
        return shellkit::fail("a zstd segment has the unknown level " + std::to_string(s.level));
      }
      s.content = a;
      break;
  }
  return s;
}

// The segments, whose lengths add up to the output size and whose content to the payload size.
shellkit::Status read_segments(Reader& in, Patch& p, std::uint32_t count) {
  std::uint64_t output = 0, payload = 0;
  p.segments.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto s = read_segment(in, p);
    if (!s) return s.error();
    if (!add_within(output, s->length, p.output_size) || !add_within(payload, s->content, p.payload_size)) {
      return shellkit::fail("the segments rebuild more than the patch declares");
    }
    p.segments.push_back(*s);
  }
  // The loop only rules out exceeding the totals; this demands that both are met exactly. For an
  // output of 100 and a payload of 40, a copy of 60 and a raw segment of 40 fit.
  if (output != p.output_size || payload != p.payload_size) {
    return shellkit::fail("the segments rebuild less than the patch declares");
  }
  return {};
}

}  // namespace

shellkit::Result<Patch> parse(std::string_view bytes, const Limits& limits) {
  // Input that ends inside the magic, even empty input, passes this test so that it is reported as
  // truncated rather than as a foreign file.
  if (!is_delta(bytes) && !(bytes.size() < magic.size() && magic.substr(0, bytes.size()) == bytes)) {
    return shellkit::fail("the patch is not an ORMI delta");
  }
  if (bytes.size() < header_bytes) return shellkit::fail("the patch is truncated");
  Reader in(bytes.substr(magic.size()));
  Patch p;
  std::uint32_t pieces = 0, segments = 0;
  if (auto r = read_header(in, p, pieces, segments, limits); !r) return r.error();
  if (auto r = read_pieces(in, p, pieces); !r) return r.error();
  if (auto r = read_segments(in, p, segments); !r) return r.error();
  // A view into `bytes`, not a copy: the caller's buffer must outlive the returned Patch.
  p.payload_frame = in.rest();
  return p;
}

// Checks nothing: the caller keeps the counts within 32 bits and the totals consistent, or parse
// will refuse the result.
std::string serialize(const Patch& p) {
  std::string out(magic);
  put(out, format_version, 4);
  put(out, p.base_size, 8);
  out.append(reinterpret_cast<const char*>(p.base_hash.data()), hash_bytes);
  put(out, p.output_size, 8);
  put(out, p.reference_size, 8);
  put(out, p.payload_size, 8);
  put(out, p.reference.size(), 4);
  put(out, p.segments.size(), 4);
  for (const Piece& piece : p.reference) {
    put(out, static_cast<std::uint8_t>(piece.kind), 1);
    put(out, piece.offset, 8);
    put(out, piece.length, 8);
  }
  for (const Segment& s : p.segments) {
    put(out, static_cast<std::uint8_t>(s.kind), 1);
    // A raw segment's `content` is not stored; parse restores it from the length, so the two must
    // be equal.
    put(out, s.kind == SegmentKind::copy ? s.offset : s.kind == SegmentKind::zstd ? s.content : 0, 8);
    put(out, s.length, 8);
    put(out, static_cast<std::uint32_t>(s.level), 4);
  }
  out.append(p.payload_frame);
  return out;
}

}  // namespace ormi::updates::delta
