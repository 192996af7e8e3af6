/*
 * Writes a binary patch to bytes and reads it back, and runs the reversible filter that suits each
 * region of its reference and payload. parse checks the sizes and counts of the fixed header
 * first, then decompresses the tables to exactly the size those counts give, and reads them in the
 * order serialize wrote them, since code regions are checked against address segments and label
 * tables against code regions. Label tables drawn from a search table stay incomplete until
 * resolve_labels has the reference bytes, which must come before site_of, encode_region or
 * decode_region use them. Exception tables also need an ExceptContext, built from frame tables and
 * code in their plain form.
 */
#include "updates/delta_format.hpp"

#include "updates/delta_data_filter.hpp"
#include "updates/delta_except_filter.hpp"
#include "updates/delta_unwind_filter.hpp"

#include <algorithm>
#include <cstring>
#include <tuple>

#include <zstd.h>

namespace ormi::updates::delta {
namespace {

// The terms follow the order in which serialize puts the fields, 92 bytes and the hash in all.
// parse compares the patch with this sum before read_header, whose reads have no bounds check of
// their own.
constexpr std::size_t header_bytes = 8 + 4 + 8 + hash_bytes + 8 + 8 + 8 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 4 + 8;
// The tables are one zstd frame of their own, made at this level.
constexpr int tables_level = 19;
// These widths must match the put calls in serialize and the reads of each table entry.
// Counts::table_bytes multiplies them out and read_tables accepts no other size, so a field added
// in one place alone makes patches unreadable.
constexpr std::size_t piece_bytes = 1 + 8 + 8;
constexpr std::size_t segment_bytes = 1 + 8 + 8;
constexpr std::size_t address_segment_bytes = 8 + 8;
// 39 bytes an entry; the last byte is the form, which read_code reads after head_bytes.
constexpr std::size_t code_region_bytes = 1 + 8 + 8 + 8 + 4 + 1 + 4 + 4 + 1;

// A cursor over bytes it does not own. u, take and skip trust the caller to have checked that
// enough is left; leb checks each byte itself, because its length is not known beforehand.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Little-endian whatever the host: the bytes 34 12 read with width 2 give 0x1234.
  std::uint64_t u(int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
    at_ += width;
    return v;
  }
  void take(void* into, std::size_t n) {
    std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
  }
  std::size_t left() const { return bytes_.size() - at_; }
  // A LEB128 number of at most 35 bits that is at most `max`, or false.
  bool leb(std::uint64_t& value, std::uint64_t max) {
    // Reading stops after five bytes, so a run of continuation bits ends in false. The cursor has
    // moved even on failure, and value is set before the comparison with max, so a caller must
    // drop both when this returns false.
    std::uint64_t v = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      if (at_ >= bytes_.size()) return false;
      const auto b = static_cast<unsigned char>(bytes_[at_++]);
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) {
        value = v;
        return v <= max;
      }
    }
    return false;
  }
  void skip(std::size_t n) { at_ += n; }
  std::string_view rest() const { return bytes_.substr(at_); }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

// Writes the low `width` bytes, lowest first, the inverse of Reader::u. Higher bits are dropped
// silently, so the value has to fit.
void put(std::string& out, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Seven bits a byte, lowest first, with the top bit set while more follow: 300 becomes ac 02. The
// loop tests at its end so that 0 still takes one byte, which the reader's count checks rely on.
void put_leb(std::string& out, std::uint64_t v) {
  do {
    out += static_cast<char>((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v != 0);
}

// Differences of two 32-bit distances, at most 2^33 coded.
std::uint64_t zigzag(std::int64_t v) { return v < 0 ? (static_cast<std::uint64_t>(-v) << 1) - 1 : static_cast<std::uint64_t>(v) << 1; }
// Odd codes are negative: zigzag(-3) is 5, and 5 comes back as -(5 >> 1) - 1 = -3, while 3 is
// coded as 6.
std::int64_t unzigzag(std::uint64_t v) {
  return (v & 1) ? -static_cast<std::int64_t>(v >> 1) - 1 : static_cast<std::int64_t>(v >> 1);
}

// a + b, or false when it would pass `limit`.
bool add_within(std::uint64_t& sum, std::uint64_t add, std::uint64_t limit) {
  // Testing add against limit first keeps limit - add from wrapping, and sum + add is formed only
  // once it is known to fit. On false the sum is unchanged.
  if (add > limit || sum > limit - add) return false;
  sum += add;
  return true;
}

}  // namespace

// substr clamps to what is there, so input shorter than the magic compares unequal and gives
// false.
bool is_delta(std::string_view bytes) { return bytes.substr(0, magic.size()) == magic; }

namespace {

// The header's counts, kept apart from Patch because they matter only while the tables are read;
// afterwards the vectors hold their own sizes.
struct Counts {
  std::uint32_t pieces = 0, segments = 0, address_segments = 0, code = 0, label_tables = 0, label_bytes = 0;
  std::uint64_t tables_frame = 0;  // its length in the patch

  // The first term of each product is widened to 64 bits, so no 32-bit count can wrap it. One
  // piece and one segment make 17 + 17 = 34 bytes. Label tables vary in length, so their bytes are
  // added as such and label_tables plays no part.
  std::uint64_t table_bytes() const {
    return std::uint64_t{pieces} * piece_bytes + std::uint64_t{segments} * segment_bytes +
           std::uint64_t{address_segments} * address_segment_bytes + std::uint64_t{code} * code_region_bytes +
           label_bytes;
  }
};

// The header after the version: sizes within the limit and counts within theirs, with a
// tables frame the patch holds.
shellkit::Status read_header(Reader& in, Patch& p, Counts& n, const Limits& limits) {
  // These reads must stay in the order serialize writes, since the header carries no field names.
  // The checks below run before anything is allocated from the numbers.
  p.base_size = in.u(8);
  in.take(p.base_hash.data(), hash_bytes);
  p.output_size = in.u(8);
  p.reference_size = in.u(8);
  p.payload_size = in.u(8);
  p.zstd_version = static_cast<std::uint32_t>(in.u(4));
  // Through uint32 first, so that a negative level comes back from its two's complement:
  // 0xfffffffb is -5.
  p.level = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.u(4)));
  const auto coding = in.u(4);
  p.dictionary = static_cast<std::uint32_t>(in.u(4));
  n.pieces = static_cast<std::uint32_t>(in.u(4));
  n.segments = static_cast<std::uint32_t>(in.u(4));
  n.address_segments = static_cast<std::uint32_t>(in.u(4));
  n.code = static_cast<std::uint32_t>(in.u(4));
  n.label_tables = static_cast<std::uint32_t>(in.u(4));
  n.label_bytes = static_cast<std::uint32_t>(in.u(4));
  n.tables_frame = in.u(8);
  for (const auto& [size, what] : {std::pair{p.output_size, "rebuilds"}, std::pair{p.reference_size, "refers to"},
                                   std::pair{p.payload_size, "carries"}}) {
    if (size > limits.max_output) {
      return shellkit::fail("the patch " + std::string(what) + " " + std::to_string(size) +
                            " bytes, more than the limit of " + std::to_string(limits.max_output));
    }
  }
  if (coding > 1) return shellkit::fail("the patch's payload has an unknown coding");
  p.coding = static_cast<PayloadCoding>(coding);
  // With zstd coding the field must be 0. With the other coding it lies between the minimum and
  // what lzma_dictionary_for gives for the two sizes, which the loop above has already capped, so
  // the patch cannot ask for more dictionary than its data can use.
  if (p.coding == PayloadCoding::zstd ? p.dictionary != 0
                                      : p.dictionary < min_lzma_dictionary ||
                                            p.dictionary > lzma_dictionary_for(p.reference_size, p.payload_size)) {
    return shellkit::fail("the patch's payload names a dictionary of " + std::to_string(p.dictionary) +
                          " bytes, not one for its reference and payload");
  }
  if (p.level != 0 && (p.level < ZSTD_minCLevel() || p.level > ZSTD_maxCLevel())) {
    return shellkit::fail("the patch names the unknown zstd level " + std::to_string(p.level));
  }
  // The tables are reserved and decompressed by these counts, so the caps here and below bound the
  // memory a small patch can claim.
  if (n.pieces > max_pieces || n.segments > max_segments) {
    return shellkit::fail("the patch has " + std::to_string(n.pieces) + " reference pieces and " +
                          std::to_string(n.segments) + " segments, more than " + std::to_string(max_segments));
  }
  if (n.address_segments > max_address_table || n.code > max_code_regions) {
    return shellkit::fail("the patch has " + std::to_string(n.code) + " code regions and " +
                          std::to_string(n.address_segments) + " address segments, more than " +
                          std::to_string(max_code_regions) + " and " + std::to_string(max_address_table));
  }
  if (n.label_tables > max_label_tables || n.label_bytes > max_label_bytes) {
    return shellkit::fail("the patch has " + std::to_string(n.label_tables) + " label tables in " +
                          std::to_string(n.label_bytes) + " bytes, more than " + std::to_string(max_label_tables) +
                          " in " + std::to_string(max_label_bytes));
  }
  // Once this holds, the frame length also fits size_t, which read_tables relies on when it
  // narrows it.
  if (in.left() < n.tables_frame) return shellkit::fail("the patch is truncated");
  return {};
}

// The tables frame, which must declare and decode to exactly the tables the counts give
// (a bounded size: the counts are).
shellkit::Result<std::string> read_tables(Reader& in, const Counts& n) {
  const std::string_view frame = in.rest().substr(0, static_cast<std::size_t>(n.tables_frame));
  in.skip(frame.size());
  const std::uint64_t size = n.table_bytes();
  std::string tables;
  // A patch with no tables carries no frame at all, as serialize leaves it. An empty frame with a
  // size above 0 goes on to the zstd checks and is refused there.
  if (size == 0 && frame.empty()) return tables;
  // zstd reports errors and unknown sizes as huge values, which match neither side, so no separate
  // error test is needed. Comparing with the whole frame length also refuses bytes trailing after
  // the frame, and the size is settled before the buffer is allocated.
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size() ||
      ZSTD_getFrameContentSize(frame.data(), frame.size()) != size) {
    return shellkit::fail("the patch's tables are not one zstd frame of their size");
  }
  tables.resize(static_cast<std::size_t>(size));
  const std::size_t got = ZSTD_decompress(tables.data(), tables.size(), frame.data(), frame.size());
  if (ZSTD_isError(got) || got != tables.size()) return shellkit::fail("the patch's tables do not decode");
  return tables;
}

// Raw pieces are added up as they come and may not pass the reference size. A zstd piece gives
// just its compressed length here, so it is held to the largest bound for a frame and does not
// enter the sum.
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
    // The offset is tested before base_size - offset is formed, so the subtraction cannot wrap.
    if (piece.length == 0 || piece.offset > p.base_size || piece.length > p.base_size - piece.offset) {
      return shellkit::fail("a reference piece lies outside the base file");
    }
    if (piece.kind == PieceKind::zstd && piece.length > largest_frame) {
      return shellkit::fail("a reference frame is larger than " + std::to_string(largest_frame) + " bytes");
    }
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
  // What the first number means depends on the kind: an offset in the base file for a copy, the
  // uncompressed size for zstd, and nothing for raw, where serialize writes 0. The second is the
  // length in the output for all three.
  const std::uint64_t a = in.u(8), b = in.u(8);
  if (kind > 2) return shellkit::fail("the patch has a segment of unknown kind");
  s.kind = static_cast<SegmentKind>(kind);
  s.length = b;
  if (b == 0) return shellkit::fail("the patch has an empty segment");
  switch (s.kind) {
    case SegmentKind::copy:
      if (a > p.base_size || b > p.base_size - a) return shellkit::fail("a copy segment lies outside the base file");
      s.offset = a;
      break;
    case SegmentKind::raw:
      // Raw bytes pass from payload to output unchanged, so they count equally in both totals.
      s.content = b;
      break;
    case SegmentKind::zstd:
      // Here b is the compressed length that goes to the output and a is the content taken from
      // the payload. a is capped before ZSTD_compressBound sees it, so the bound is computed from
      // a small number.
      if (a == 0 || a > max_frame_content || b > ZSTD_compressBound(a)) {
        return shellkit::fail("a zstd segment is larger than " + std::to_string(max_frame_content) + " bytes");
      }
      if (p.level == 0) return shellkit::fail("the patch has zstd segments but no zstd level");
      s.content = a;
      break;
  }
  return s;
}

// The segments, whose lengths add up to the output size and whose content to the payload size.
shellkit::Status read_segments(Reader& in, Patch& p, std::uint32_t count) {
  // The two totals grow differently: a copy of 100, a raw segment of 20 and a zstd segment of 30
  // with 50 bytes of content give an output of 150 and a payload of 70. Stopping at the first
  // excess keeps the sums from wrapping; the equality after the loop catches a shortfall.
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
  if (output != p.output_size || payload != p.payload_size) {
    return shellkit::fail("the segments rebuild less than the patch declares");
  }
  return {};
}

// The address segments, each table of them checked when a region names it.
void read_address_segments(Reader& in, Patch& p, std::uint32_t count) {
  p.address_segments.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    AddressSegment s;
    s.start = in.u(8);
    s.size = in.u(8);
    p.address_segments.push_back(s);
  }
}

// The code regions: within their stream, in order and disjoint there, at most
// max_code_region each, naming valid address segments.
shellkit::Status read_code(Reader& in, Patch& p, std::uint32_t count, std::uint32_t label_tables) {
  // One end for each stream, because regions of the two streams may be interleaved in the table
  // while each stream's own must ascend.
  std::uint64_t end[2] = {0, 0};  // of the last region in each stream
  p.code.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    CodeRegion r;
    const auto stream = in.u(1);
    r.offset = in.u(8);
    r.length = in.u(8);
    r.address = in.u(8);
    r.first_segment = static_cast<std::uint32_t>(in.u(4));
    r.segments = static_cast<std::uint8_t>(in.u(1));
    r.labels = static_cast<std::uint32_t>(in.u(4));
    r.head_bytes = static_cast<std::uint32_t>(in.u(4));
    const auto form = in.u(1);
    if (stream > 1) return shellkit::fail("the patch has a code region in an unknown stream");
    if (form > last_region_form) return shellkit::fail("the patch has a code region of an unknown form");
    r.form = static_cast<RegionForm>(form);
    r.stream = static_cast<Stream>(stream);
    const std::uint64_t size = r.stream == Stream::reference ? p.reference_size : p.payload_size;
    // offset is compared with size before the subtraction. Starting at or after the last end makes
    // regions disjoint, so filtering one in place never touches another's bytes.
    if (r.length == 0 || r.length > max_code_region || r.offset < end[stream] || r.offset > size ||
        r.length > size - r.offset) {
      return shellkit::fail("a code region lies outside its stream or before the one ahead of it");
    }
    end[stream] = r.offset + r.length;
    // The order of these tests matters: segments_of takes a subspan, which is undefined out of
    // range, so both range tests must pass before valid_address_segments is called.
    if (r.first_segment > p.address_segments.size() || r.segments > p.address_segments.size() - r.first_segment ||
        !valid_address_segments(segments_of(p, r))) {
      return shellkit::fail("a code region names invalid address segments");
    }
    // The label tables are not read yet, so the index is held against the header's count.
    // read_labels fills exactly that many or fails, which makes the index valid once parse
    // succeeds.
    if ((r.labels != no_labels && r.labels >= label_tables) || r.head_bytes > r.length) {
      return shellkit::fail("a code region names a label table or a head length it does not have");
    }
    p.code.push_back(r);
  }
  return {};
}

// The label tables: each a source, a count and as many distances, both columns strictly
// increasing below 2^32 where carried, taking exactly the label bytes (so at most half as
// many labels); a source names a search table region of the reference.
shellkit::Status read_labels(Reader& in, Patch& p, const Counts& n) {
  const std::string_view bytes = in.rest().substr(0, n.label_bytes);
  Reader labels(bytes);
  auto bad = [] { return shellkit::fail("the patch's label tables are malformed"); };
  p.labels.reserve(n.label_tables);
  for (std::uint32_t t = 0; t < n.label_tables; ++t) {
    std::uint64_t source = 0, count = 0;
    // source is one more than a code region's index, and 0 means the table carries its own
    // distances. Each entry takes at least a byte, so a count above the bytes left is refused
    // before it reaches reserve.
    if (!labels.leb(source, p.code.size()) || !labels.leb(count, labels.left())) return bad();
    LabelTable table;
    if (source > 0) {
      // resolve_labels will read this region from the reference as a list of starts, so any other
      // stream or form is refused here. Until then the table holds only differences and both
      // columns stay empty.
      const CodeRegion& r = p.code[static_cast<std::size_t>(source - 1)];
      if (r.stream != Stream::reference || r.form != RegionForm::search_table) return bad();
      table.source = static_cast<std::uint32_t>(source - 1);
      table.differences.reserve(static_cast<std::size_t>(count));
      for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t difference = 0;
        if (!labels.leb(difference, std::uint64_t{1} << 34)) return bad();
        table.differences.push_back(unzigzag(difference));
      }
      p.labels.push_back(std::move(table));
      continue;
    }
    // A carried entry is two numbers of at least one byte each.
    if (count > labels.left() / 2) return bad();
    table.reference.reserve(static_cast<std::size_t>(count));
    table.payload.reserve(static_cast<std::size_t>(count));
    // The first entry counts from 0, so its distance is the start itself. Reference starts 4096
    // and 4112 with payload starts 4096 and 4116 are carried as 4096, 0, 16, 8: the last number
    // unzigzags to +4, so the new distance is 16 + 4 = 20.
    std::int64_t old_start = 0, new_start = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::uint64_t distance = 0, difference = 0;
      if (!labels.leb(distance, UINT32_MAX) || !labels.leb(difference, std::uint64_t{1} << 34)) return bad();
      const std::int64_t new_distance = static_cast<std::int64_t>(distance) + unzigzag(difference);
      // The first start may be 0 in either column; later ones must grow in both, or the labels
      // would not be strictly increasing. A negative first start is caught by the range test
      // below.
      if (i > 0 && (distance == 0 || new_distance <= 0)) return bad();
      old_start += distance;
      new_start += new_distance;
      if (old_start > UINT32_MAX || new_start < 0 || new_start > UINT32_MAX) return bad();
      table.reference.push_back(static_cast<std::uint32_t>(old_start));
      table.payload.push_back(static_cast<std::uint32_t>(new_start));
    }
    p.labels.push_back(std::move(table));
  }
  if (labels.left() != 0) return bad();
  // Counted for each region that names a table, not for each table, since many regions can share
  // one large table and each brings its labels into its own site. Tables with a source are counted
  // by their differences because their columns are still empty.
  std::uint64_t work = 0;
  for (const CodeRegion& r : p.code) {
    if (r.labels == no_labels) continue;
    const LabelTable& table = p.labels[r.labels];
    work += table.source == no_labels ? table.reference.size() : table.differences.size();
  }
  if (work > max_label_work) {
    return shellkit::fail("the patch's code regions name " + std::to_string(work) + " labels together, more than " +
                          std::to_string(max_label_work));
  }
  return {};
}

}  // namespace

// Returns a patch whose counts, ranges and sums agree with each other. It does not look into
// payload_frame, and tables with a source still need resolve_labels.
shellkit::Result<Patch> parse(std::string_view bytes, const Limits& limits) {
  // A proper prefix of the magic, even empty input, falls through to be reported as truncated and
  // not as a foreign file.
  if (!is_delta(bytes) && !(bytes.size() < magic.size() && magic.substr(0, bytes.size()) == bytes)) {
    return shellkit::fail("the patch is not an ORMI delta");
  }
  if (bytes.size() < magic.size() + 4) return shellkit::fail("the patch is truncated");
  Reader in(bytes.substr(magic.size()));
  // The version comes first: a patch of another format version is refused as such, whatever
  // its header looks like.
  if (const auto version = in.u(4); version != format_version) {
    return shellkit::fail("the patch has format version " + std::to_string(version) + ", not " +
                          std::to_string(format_version));
  }
  if (bytes.size() < header_bytes) return shellkit::fail("the patch is truncated");
  Patch p;
  Counts n;
  if (auto r = read_header(in, p, n, limits); !r) return r.error();
  auto tables = read_tables(in, n);
  if (!tables) return tables.error();
  // The payload has no length field for its coded form: it is whatever follows the tables frame.
  p.payload_frame = in.rest();
  // From here on the reads are from the decoded tables. Their size is exactly table_bytes, so the
  // fixed-width reads cannot run past the end, and what remains after the code regions is the
  // label bytes.
  Reader t(*tables);
  if (auto r = read_pieces(t, p, n.pieces); !r) return r.error();
  if (auto r = read_segments(t, p, n.segments); !r) return r.error();
  read_address_segments(t, p, n.address_segments);
  if (auto r = read_code(t, p, n.code, n.label_tables); !r) return r.error();
  if (auto r = read_labels(t, p, n); !r) return r.error();
  return p;
}

// The span points into the patch, so it must not outlive it or be kept while address_segments
// changes. The region's range has to be valid already, as read_code ensures.
std::span<const AddressSegment> segments_of(const Patch& patch, const CodeRegion& region) {
  return std::span<const AddressSegment>(patch.address_segments).subspan(region.first_segment, region.segments);
}

// Each 8-byte entry begins with a signed 32-bit offset; the other four bytes are not needed here.
// The sum is taken modulo 2^32, so negative offsets work: at address 0x200c the base is 0x2000,
// and the offset 0xfffff000 gives 0x1000. A tail shorter than 8 bytes is ignored.
std::vector<std::uint32_t> search_table_starts(std::string_view bytes, std::uint64_t address) {
  std::vector<std::uint32_t> starts;
  starts.reserve(bytes.size() / 8);
  const auto base = static_cast<std::uint32_t>(address - 12);  // entries are relative to the table's header
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    std::uint32_t offset = 0;
    for (int i = 0; i < 4; ++i) offset |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    starts.push_back(base + offset);
  }
  return starts;
}

// `reference` must be the whole reference with its search tables still plain, since their offsets
// are read as addresses. The differences are used up, so a second call refuses a nonempty table
// that is already resolved. After a failure the tables may be partly filled and the patch should
// not be used.
shellkit::Status resolve_labels(Patch& patch, std::string_view reference) {
  for (LabelTable& table : patch.labels) {
    if (table.source == no_labels) continue;
    const CodeRegion& r = patch.code[table.source];
    table.reference = search_table_starts(reference.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length)),
                                          r.address);
    if (table.reference.size() != table.differences.size() || !valid_labels(table.reference)) {
      return shellkit::fail("the patch's label tables do not match its reference");
    }
    table.payload.clear();
    table.payload.reserve(table.reference.size());
    std::int64_t new_start = 0;
    for (std::size_t i = 0; i < table.reference.size(); ++i) {
      // As in read_labels, the first distance is the start itself, and each new start is the one
      // before plus the old distance plus the difference.
      const std::int64_t distance = std::int64_t{table.reference[i]} - (i ? std::int64_t{table.reference[i - 1]} : 0);
      const std::int64_t new_distance = distance + table.differences[i];
      if ((i > 0 && new_distance <= 0) || new_start + new_distance < 0 || new_start + new_distance > UINT32_MAX) {
        return shellkit::fail("the patch's label tables do not match its reference");
      }
      new_start += new_distance;
      table.payload.push_back(static_cast<std::uint32_t>(new_start));
    }
    // Swapping with an empty vector releases the memory, which clear would keep.
    std::vector<std::int64_t>().swap(table.differences);
  }
  return {};
}

// Both streams use the same table but different columns: the reference takes the old starts and
// the payload the new ones. Entry i is the same label in both, which is what lets a moved function
// get the same number on either side.
CodeSite site_of(const Patch& patch, const CodeRegion& region) {
  CodeSite site{region.address, segments_of(patch, region), {}};
  if (region.labels != no_labels) {
    const LabelTable& table = patch.labels[region.labels];
    site.labels = region.stream == Stream::reference ? table.reference : table.payload;
  }
  return site;
}

namespace {

using ProgramKey = std::tuple<std::uint32_t, std::uint8_t, std::uint32_t>;
// Regions with the same address segments and label table are taken as parts of one program. The
// stream is not in the key because an ExceptContext covers a single stream.
ProgramKey program_of(const CodeRegion& r) { return {r.first_segment, r.segments, r.labels}; }

}  // namespace

// The context keeps pointers into patch.code and a view of bytes, so both must outlive it and
// patch.code must not be changed. Frame tables are read here and must be plain by now, whereas
// code is looked up later, in filter, and must be plain then.
ExceptContext::ExceptContext(const Patch& patch, Stream stream, std::span<const unsigned char> bytes) : bytes_(bytes) {
  for (const CodeRegion& r : patch.code) {
    if (r.stream != stream || (r.form != RegionForm::frame_table && r.form != RegionForm::code)) continue;
    Program& program = programs_[program_of(r)];
    if (r.form == RegionForm::code) {
      program.code.push_back(&r);
      program.code_bytes += r.length;
      continue;
    }
    const auto more = unwound_functions(bytes.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length)),
                                        r.address);
    program.functions.insert(program.functions.end(), more.begin(), more.end());
  }
  for (auto& [key, program] : programs_) {
    // The lookup in filter is a binary search by address, but the patch orders regions by offset
    // in the stream.
    std::sort(program.code.begin(), program.code.end(),
              [](const CodeRegion* a, const CodeRegion* b) { return a->address < b->address; });
  }
}

void ExceptContext::filter(const CodeRegion& region, std::span<unsigned char> bytes, bool encode) const {
  const auto found = programs_.find(program_of(region));
  // Without a frame table or code for the program nothing can be decoded, so the table stays as it
  // is, in both directions alike.
  if (found == programs_.end()) return;
  const Program& program = found->second;
  const CodeAt code = [&](std::uint32_t start, std::uint32_t size) -> std::span<const unsigned char> {
    // Finds the last region that starts at or before `start`. With regions at 0x1000 (length
    // 0x800) and 0x3000, a function at 0x1200 gets the first, 0x200 bytes in; one at 0x2000 also
    // lands on the first but ends beyond 0x1800, so it has no code.
    auto at = std::upper_bound(program.code.begin(), program.code.end(), start,
                               [](std::uint32_t a, const CodeRegion* r) { return a < r->address; });
    if (at == program.code.begin()) return {};
    const CodeRegion& r = **(at - 1);
    // A function must lie wholly within one region. The sum is 64-bit, so a start near 2^32 does
    // not wrap back into range.
    if (std::uint64_t{start} + size > r.address + r.length) return {};
    return bytes_.subspan(static_cast<std::size_t>(r.offset + (start - r.address)), size);
  };
  // Functions are decoded at most about twice over in all.
  const std::uint64_t budget = 2 * program.code_bytes + 65536;
  // Both directions must get the same budget: the filter stops at the first table whose code
  // exceeds what is left, and decoding has to stop at the same one.
  if (encode) {
    encode_except_table(bytes, region.address, program.functions, code, budget);
  } else {
    decode_except_table(bytes, region.address, program.functions, code, budget);
  }
}

namespace {

// The filters of the tables that need nothing but their site, by form.
struct TableFilter {
  RegionForm form;
  void (*encode)(std::span<unsigned char>, const CodeSite&);
  void (*decode)(std::span<unsigned char>, const CodeSite&);
};
// code and except_table are absent because they take more than a site: a head length for one, an
// ExceptContext for the other. Each row must pair the two directions of one filter.
constexpr TableFilter table_filters[] = {
    {RegionForm::search_table, encode_search_table, decode_search_table},
    {RegionForm::frame_table, encode_frame_table, decode_frame_table},
    {RegionForm::relocation_table, encode_relocation_table, decode_relocation_table},
    {RegionForm::pointer_table, encode_pointer_table, decode_pointer_table},
};

}  // namespace

// Rewrites the region in place within `stream`, which must be the whole stream the region's offset
// counts from. Just code regions give a number back; the other forms return 0.
std::uint32_t encode_region(const Patch& patch, const CodeRegion& region, std::span<unsigned char> stream,
                            const ExceptContext* context) {
  const CodeSite site = site_of(patch, region);
  const auto bytes = stream.subspan(static_cast<std::size_t>(region.offset), static_cast<std::size_t>(region.length));
  if (region.form == RegionForm::code) return encode_code(bytes, site);
  // With no context an exception table is left unchanged, so encoding and decoding must agree on
  // whether they pass one.
  if (region.form == RegionForm::except_table && context) context->filter(region, bytes, true);
  for (const TableFilter& f : table_filters) {
    if (f.form == region.form) f.encode(bytes, site);
  }
  return 0;
}

// The reverse of encode_region, with the same site. Only decode_code can report failure; for the
// other forms the result is true, including those left unchanged.
bool decode_region(const Patch& patch, const CodeRegion& region, std::span<unsigned char> stream,
                   const ExceptContext* context) {
  const CodeSite site = site_of(patch, region);
  const auto bytes = stream.subspan(static_cast<std::size_t>(region.offset), static_cast<std::size_t>(region.length));
  if (region.form == RegionForm::code) return decode_code(bytes, site, region.head_bytes);
  if (region.form == RegionForm::except_table && context) context->filter(region, bytes, false);
  for (const TableFilter& f : table_filters) {
    if (f.form == region.form) f.decode(bytes, site);
  }
  return true;
}

// Rounds the sum up to a multiple of 4096, but not below the minimum: 10000 + 3000 = 13000 gives
// 17095 / 4096 = 4 blocks, or 16384. read_header takes the result as the upper limit, so a patch
// must not be made with a larger dictionary.
std::uint64_t lzma_dictionary_for(std::uint64_t reference_size, std::uint64_t payload_size) {
  const std::uint64_t both = reference_size + payload_size;  // (sizes a patch may declare: far below 2^63)
  return std::max<std::uint64_t>(min_lzma_dictionary, (both + 4095) / 4096 * 4096);
}

// zstd packs its version as major * 10000 + minor * 100 + release, so 10506 reads 1.5.6.
std::string zstd_version_text(std::uint32_t number) {
  return std::to_string(number / 10000) + "." + std::to_string(number / 100 % 100) + "." + std::to_string(number % 100);
}

// Lays the patch out as parse expects it, without checking it: counts and sizes beyond the limits
// are written all the same and refused on reading.
std::string serialize(const Patch& p) {
  std::string out(magic);
  put(out, format_version, 4);
  put(out, p.base_size, 8);
  out.append(reinterpret_cast<const char*>(p.base_hash.data()), hash_bytes);
  put(out, p.output_size, 8);
  put(out, p.reference_size, 8);
  put(out, p.payload_size, 8);
  put(out, p.zstd_version, 4);
  put(out, static_cast<std::uint32_t>(p.level), 4);
  put(out, static_cast<std::uint32_t>(p.coding), 4);
  put(out, p.dictionary, 4);
  put(out, p.reference.size(), 4);
  put(out, p.segments.size(), 4);
  put(out, p.address_segments.size(), 4);
  put(out, p.code.size(), 4);
  // The labels are coded before the rest of the tables because the header states their length and
  // comes first.
  std::string labels;
  for (const LabelTable& table : p.labels) {
    // A table with a source that parse has just read has empty columns and would be written with
    // no entries; it has to be resolved first.
    const std::size_t count = std::min(table.reference.size(), table.payload.size());
    put_leb(labels, table.source == no_labels ? 0 : std::uint64_t{table.source} + 1);
    put_leb(labels, count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t distance = std::int64_t{table.reference[i]} - (i ? std::int64_t{table.reference[i - 1]} : 0);
      const std::int64_t new_distance = std::int64_t{table.payload[i]} - (i ? std::int64_t{table.payload[i - 1]} : 0);
      // With a source the old distances can be read from the reference's search table, so just the
      // differences are stored.
      if (table.source == no_labels) put_leb(labels, static_cast<std::uint64_t>(distance));
      put_leb(labels, zigzag(new_distance - distance));
    }
  }
  put(out, p.labels.size(), 4);
  put(out, labels.size(), 4);
  std::string tables;
  for (const Piece& piece : p.reference) {
    put(tables, static_cast<std::uint8_t>(piece.kind), 1);
    put(tables, piece.offset, 8);
    put(tables, piece.length, 8);
  }
  for (const Segment& s : p.segments) {
    put(tables, static_cast<std::uint8_t>(s.kind), 1);
    put(tables, s.kind == SegmentKind::copy ? s.offset : s.kind == SegmentKind::zstd ? s.content : 0, 8);
    put(tables, s.length, 8);
  }
  for (const AddressSegment& s : p.address_segments) {
    put(tables, s.start, 8);
    put(tables, s.size, 8);
  }
  for (const CodeRegion& r : p.code) {
    put(tables, static_cast<std::uint8_t>(r.stream), 1);
    put(tables, r.offset, 8);
    put(tables, r.length, 8);
    put(tables, r.address, 8);
    put(tables, r.first_segment, 4);
    put(tables, r.segments, 1);
    put(tables, r.labels, 4);
    put(tables, r.head_bytes, 4);
    put(tables, static_cast<std::uint8_t>(r.form), 1);
  }
  // The labels go last, where read_labels finds them after the fixed-width entries.
  tables += labels;
  std::string frame;
  if (!tables.empty()) {
    frame.resize(ZSTD_compressBound(tables.size()));
    const std::size_t n = ZSTD_compress(frame.data(), frame.size(), tables.data(), tables.size(), tables_level);
    frame.resize(ZSTD_isError(n) ? 0 : n);  // (only with no memory for the context: a patch that never parses)
  }
  put(out, frame.size(), 8);
  out += frame;
  out.append(p.payload_frame);
  return out;
}

}  // namespace ormi::updates::delta
