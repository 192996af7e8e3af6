#include "updates/delta_code_filter.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

namespace ormi::updates::delta {
namespace {

// ---- Instruction lengths --------------------------------------------------------------------

enum Immediate : std::uint8_t {
  imm_none,
  imm_8,
  imm_16,
  imm_z,      // 4 bytes, 2 with the operand-size prefix (and no REX.W)
  imm_v,      // imm_z, 8 bytes with REX.W (B8-BF)
  imm_moffs,  // 8 bytes, 4 with the address-size prefix (A0-A3)
  imm_16_8,   // ENTER
  imm_32,
  rel_8,
  rel_32,
};

struct Layout {
  bool modrm = false;
  Immediate imm = imm_none;
  FieldKind rel = FieldKind::none;  // a relative field: the immediate is its target
};

bool is_legacy_prefix(unsigned char b) {
  switch (b) {
    case 0x26: case 0x2e: case 0x36: case 0x3e: case 0x64: case 0x65: case 0x66: case 0x67:
    case 0xf0: case 0xf2: case 0xf3:
      return true;
    default:
      return false;
  }
}

Layout one_byte(unsigned char op, unsigned char next) {
  if (op < 0x40) {
    const unsigned low = op & 7;
    if (low <= 3) return {true};
    if (low == 4) return {false, imm_8};
    if (low == 5) return {false, imm_z};
    return {};
  }
  if (op < 0x60) return {};
  if (op >= 0x70 && op <= 0x7f) return {false, rel_8, FieldKind::jump};
  switch (op) {
    case 0x63: return {true};
    case 0x68: return {false, imm_z};
    case 0x69: return {true, imm_z};
    case 0x6a: return {false, imm_8};
    case 0x6b: return {true, imm_8};
    case 0x80: case 0x82: case 0x83: case 0xc0: case 0xc1: case 0xc6: return {true, imm_8};
    case 0x81: case 0xc7: return {true, imm_z};
    case 0xa0: case 0xa1: case 0xa2: case 0xa3: return {false, imm_moffs};
    case 0xa8: case 0xcd: case 0xd4: case 0xd5: case 0xe4: case 0xe5: case 0xe6: case 0xe7: return {false, imm_8};
    case 0xa9: return {false, imm_z};
    case 0xc2: case 0xca: return {false, imm_16};
    case 0xc8: return {false, imm_16_8};
    case 0xe0: case 0xe1: case 0xe2: case 0xe3: return {false, rel_8};  // loops: left as they are
    case 0xe8: return {false, rel_32, FieldKind::call};
    case 0xe9: return {false, rel_32, FieldKind::jump};
    case 0xeb: return {false, rel_8, FieldKind::jump};
    case 0xf6: return {true, ((next >> 3) & 7) < 2 ? imm_8 : imm_none};
    case 0xf7: return {true, ((next >> 3) & 7) < 2 ? imm_z : imm_none};
    default: break;
  }
  if ((op >= 0x84 && op <= 0x8f) || (op >= 0xd0 && op <= 0xd3) || (op >= 0xd8 && op <= 0xdf) || op == 0xfe ||
      op == 0xff) {
    return {true};
  }
  if (op >= 0xb0 && op <= 0xb7) return {false, imm_8};
  if (op >= 0xb8 && op <= 0xbf) return {false, imm_v};
  return {};
}

Layout two_byte(unsigned char op) {
  if (op >= 0x80 && op <= 0x8f) return {false, rel_32, FieldKind::jump};
  if (op >= 0xc8 && op <= 0xcf) return {};
  if (op >= 0x30 && op <= 0x37) return {};
  switch (op) {
    case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0b: case 0x0e: case 0x77:
    case 0xa0: case 0xa1: case 0xa2: case 0xa8: case 0xa9: case 0xaa:
      return {};
    case 0x0f:  // 3DNow!: the opcode follows the operand
    case 0x70: case 0x71: case 0x72: case 0x73: case 0xa4: case 0xac: case 0xba: case 0xc2: case 0xc4: case 0xc5:
    case 0xc6:
      return {true, imm_8};
    default:
      return {true};
  }
}

// The VEX and EVEX maps: 1 is 0F, 2 is 0F 38, 3 is 0F 3A (and EVEX 5 and 6 like 2).
Layout vex_map(unsigned map, unsigned char op) {
  if (map == 3) return {true, imm_8};
  if (map == 1) {
    if (op == 0x77) return {};
    if ((op >= 0x70 && op <= 0x73) || op == 0xc2 || (op >= 0xc4 && op <= 0xc6)) return {true, imm_8};
  }
  return {true};
}

}  // namespace

namespace {

constexpr std::size_t max_length = 15;

// What the leading bytes of an instruction tell: which bytes are its prefixes, opcode, ModRM
// and SIB (the "head"), how long the displacement and the immediate after them are, and which
// of them the filter rewrites. Only the head is read, never the displacement or the immediate.
struct Form {
  bool cut = false;      // `available` ended before the bytes that decide the form
  bool valid = false;    // false: the first byte is no instruction
  std::uint8_t head = 0, disp = 0, imm = 0;
  std::uint8_t opcode_at = 0;  // the (first) opcode byte, or the VEX/EVEX/XOP escape
  bool rip = false;            // the displacement is RIP-relative
  FieldKind rel = FieldKind::none;  // the immediate is a relative field of this kind
  std::size_t length() const { return std::size_t{head} + disp + imm; }
};

Form read_form(const unsigned char* at, std::size_t available) {
  // A byte past the end cuts the instruction short; one past the longest length makes it no
  // instruction.
  Form out;
  auto byte = [&](std::size_t k) -> int {
    if (k >= max_length) return -1;
    if (k >= available) {
      out.cut = true;
      return -1;
    }
    return at[k];
  };
  std::size_t i = 0;
  bool operand16 = false, address32 = false;
  unsigned char rex = 0;
  for (int b; (b = byte(i)) >= 0 && (is_legacy_prefix(static_cast<unsigned char>(b)) || (b & 0xf0) == 0x40);) {
    if ((b & 0xf0) == 0x40) {
      rex = static_cast<unsigned char>(b);
    } else {
      rex = 0;  // a REX prefix counts only right before the opcode
      operand16 = operand16 || b == 0x66;
      address32 = address32 || b == 0x67;
    }
    ++i;
  }
  if (byte(i) < 0) return out;
  out.opcode_at = static_cast<std::uint8_t>(i);
  const unsigned char op = at[i++];
  Layout layout;
  bool wide = (rex & 8) != 0;
  if (op == 0x0f) {
    const int op2 = byte(i++);
    if (op2 < 0) return out;
    if (op2 == 0x38) {
      if (byte(i++) < 0) return out;
      layout = {true};
    } else if (op2 == 0x3a) {
      if (byte(i++) < 0) return out;
      layout = {true, imm_8};
    } else {
      layout = two_byte(static_cast<unsigned char>(op2));
    }
  } else if (op == 0xc5 || op == 0xc4 || op == 0x62 || (op == 0x8f && (byte(i) < 0 || (byte(i) & 0x38) != 0))) {
    // VEX (C5: one more byte, C4: two), EVEX (62: three) and XOP (8F with a map: two).
    const std::size_t extra = op == 0xc5 ? 1 : op == 0x62 ? 3 : 2;
    for (std::size_t k = i; k <= i + extra; ++k) {
      if (byte(k) < 0) return out;
    }
    const unsigned map = op == 0xc5 ? 1 : op == 0x62 ? (at[i] & 7u) : (at[i] & 0x1fu);
    i += extra;
    const unsigned char vop = at[i++];
    if (op == 0x8f) {
      layout = {true, map == 8 ? imm_8 : map == 0xa ? imm_32 : imm_none};
    } else {
      layout = vex_map(map, vop);
    }
    wide = false;
  } else {
    const bool group3 = op == 0xf6 || op == 0xf7;  // the ModRM byte tells whether an immediate follows
    if (group3 && byte(i) < 0) return out;
    layout = one_byte(op, group3 ? at[i] : 0);
  }
  std::size_t disp = 0;
  if (layout.modrm) {
    const int modrm = byte(i++);
    if (modrm < 0) return out;
    const unsigned mod = static_cast<unsigned>(modrm) >> 6, rm = static_cast<unsigned>(modrm) & 7;
    if (mod != 3) {
      disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
      if (rm == 4) {
        const int sib = byte(i++);
        if (sib < 0) return out;
        if (mod == 0 && (sib & 7) == 5) disp = 4;
      } else if (mod == 0 && rm == 5) {
        disp = 4;
        out.rip = true;
      }
    }
  }
  std::size_t imm = 0;
  switch (layout.imm) {
    case imm_none: break;
    case imm_8: case rel_8: imm = 1; break;
    case imm_16: imm = 2; break;
    case imm_z: imm = operand16 && !wide ? 2 : 4; break;
    case imm_v: imm = wide ? 8 : operand16 ? 2 : 4; break;
    case imm_moffs: imm = address32 ? 4 : 8; break;
    case imm_16_8: imm = 3; break;
    case imm_32: case rel_32: imm = 4; break;
  }
  if (i + disp + imm > max_length) return out;
  out.valid = true;
  out.head = static_cast<std::uint8_t>(i);
  out.disp = static_cast<std::uint8_t>(disp);
  out.imm = static_cast<std::uint8_t>(imm);
  out.rel = layout.rel;
  return out;
}

}  // namespace

Instruction decode_instruction(const unsigned char* at, std::size_t available) {
  const Form f = read_form(at, available);
  if (f.cut) return Instruction{0};
  if (!f.valid) return {};
  if (f.length() > available) return Instruction{0};
  Instruction out;
  out.length = static_cast<std::uint8_t>(f.length());
  if (f.rip) {
    out.kind = FieldKind::rip;
    out.field_at = f.head;
    out.field_size = 4;
  }
  if (f.rel != FieldKind::none) {
    out.kind = f.rel;
    out.field_at = static_cast<std::uint8_t>(f.head + f.disp);
    out.field_size = f.imm;
  }
  return out;
}

bool valid_address_segments(std::span<const AddressSegment> segments) {
  if (segments.size() > max_address_segments) return false;
  std::uint64_t end = 0;
  for (const AddressSegment& s : segments) {
    if (s.size == 0 || s.size > max_address_segment_size || s.start < end) return false;
    if (s.start > (std::uint64_t{1} << 32) - s.size) return false;
    end = s.start + s.size;
  }
  return true;
}

bool valid_labels(std::span<const std::uint32_t> labels) {
  return std::adjacent_find(labels.begin(), labels.end(), std::greater_equal<>()) == labels.end();
}

namespace {

// ---- Addresses: each segment moved to its canonical place ----------------------------------

std::uint64_t canonical_start(std::size_t index) { return (std::uint64_t{index} + 1) << 28; }

// A bijection of the 32-bit values: the values in `from[i]` go to the same place in `to[i]`,
// and the values in none of them keep their order among the values in none of the others.
// Both lists are sorted and disjoint, with equal sizes pairwise.
template <class From, class To>
std::uint32_t remap(std::uint32_t value, std::size_t count, From from, To to) {
  std::uint64_t below = 0;
  for (std::size_t s = 0; s < count; ++s) {
    const std::uint64_t start = from(s), size = to(s).second;
    if (value >= start && value - start < size) return static_cast<std::uint32_t>(to(s).first + (value - start));
    if (start + size <= value) below += size;
  }
  std::uint64_t at = value - below;  // its rank among the values outside every `from`
  for (std::size_t s = 0; s < count && to(s).first <= at; ++s) at += to(s).second;
  return static_cast<std::uint32_t>(at);
}

std::uint32_t to_canonical(std::uint32_t address, std::span<const AddressSegment> segments) {
  return remap(
      address, segments.size(), [&](std::size_t s) { return segments[s].start; },
      [&](std::size_t s) { return std::pair{canonical_start(s), segments[s].size}; });
}

std::uint32_t from_canonical(std::uint32_t value, std::span<const AddressSegment> segments) {
  return remap(
      value, segments.size(), [&](std::size_t s) { return canonical_start(s); },
      [&](std::size_t s) { return std::pair{segments[s].start, segments[s].size}; });
}

}  // namespace

AddressCode::AddressCode(const CodeSite& site) : site_(site) {
  places_.reserve(site.labels.size());
  for (const std::uint32_t label : site.labels) places_.push_back(to_canonical(label, site.segments));
  std::sort(places_.begin(), places_.end());  // distinct: labels are, and to_canonical is a bijection
}

std::uint32_t AddressCode::encode(std::uint32_t address) const {
  const auto count = static_cast<std::int64_t>(places_.size());
  return static_cast<std::uint32_t>(map_sorted(
      to_canonical(address, site_.segments), count, 0, [&](std::int64_t i) { return std::int64_t{places_[i]}; },
      [](std::int64_t i) { return i; }));
}

std::uint32_t AddressCode::decode(std::uint32_t code) const {
  const auto count = static_cast<std::int64_t>(places_.size());
  return from_canonical(static_cast<std::uint32_t>(map_sorted(
                            code, count, 0, [](std::int64_t i) { return i; },
                            [&](std::int64_t i) { return std::int64_t{places_[i]}; })),
                        site_.segments);
}

std::size_t AddressCode::label_of(std::uint32_t address) const {
  const auto at = std::lower_bound(site_.labels.begin(), site_.labels.end(), address);
  return at != site_.labels.end() && *at == address ? static_cast<std::size_t>(at - site_.labels.begin())
                                                    : site_.labels.size();
}

namespace {

// ---- Jumps: counted in branches and instructions --------------------------------------------

// The instructions that end a basic block: jumps, calls and returns.
bool is_branch(const unsigned char* at, const Form& f) {
  if (f.rel == FieldKind::jump || f.rel == FieldKind::call) return true;
  const unsigned char op = at[f.opcode_at];
  if (op == 0xc3 || op == 0xc2) return true;
  if (op == 0xff && f.head > f.opcode_at + 1) {
    const unsigned reg = (at[f.opcode_at + 1] >> 3) & 7u;
    return reg == 2 || reg == 4;  // indirect call and jump
  }
  return false;
}

// Padding between blocks: NOP and the multi-byte NOP.
bool is_nop(const unsigned char* at, const Form& f) {
  const unsigned char op = at[f.opcode_at];
  return (op == 0x90 && f.head == f.opcode_at + 1) || (op == 0x0f && at[f.opcode_at + 1] == 0x1f);
}

// Where each instruction lies on a scale that a rebuild disturbs less than its bytes: 32 per
// branch before it, plus its place (at most 31) among the instructions other than padding since
// the last branch; rising by at least one from each instruction to the next.
constexpr std::uint32_t branch_step = 32;
std::uint32_t next_coordinate(std::uint32_t last, std::uint32_t branches, std::uint32_t since, bool first) {
  const std::uint32_t own = branches * branch_step + std::min(since, branch_step - 1);
  return first ? own : std::max(own, last + 1);
}

// The instruction starts of `bytes` up to the first one it cuts short and their places, with
// one more place for the end; `each` is told every instruction (not the bytes that are none)
// after its start went in.
template <class Each>
void walk_instructions(std::span<const unsigned char> bytes, std::vector<std::uint32_t>& starts,
                       std::vector<std::uint32_t>& places, Each each) {
  starts.clear();
  places.clear();
  starts.reserve(bytes.size() / 4 + 1);
  places.reserve(bytes.size() / 4 + 2);
  std::uint32_t branches = 0, since = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    const unsigned char* p = bytes.data() + at;
    const Form f = read_form(p, bytes.size() - at);
    // An instruction the region cuts short ends it: whether it fits depends on bytes that
    // the fields of what would follow it could change.
    if (f.cut || (f.valid && f.length() > bytes.size() - at)) break;
    places.push_back(next_coordinate(places.empty() ? 0 : places.back(), branches, since, places.empty()));
    starts.push_back(static_cast<std::uint32_t>(at));
    if (!f.valid) {
      ++since;
      ++at;
      continue;
    }
    each(at, f);
    if (is_branch(p, f)) {
      ++branches;
      since = 0;
    } else if (!is_nop(p, f)) {
      ++since;
    }
    at += f.length();
  }
  places.push_back(next_coordinate(places.empty() ? 0 : places.back(), branches, since, places.empty()));
}

std::int64_t read_signed(const unsigned char* at, unsigned size) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < size; ++i) v |= std::uint64_t{at[i]} << (8 * i);
  const std::uint64_t sign = std::uint64_t{1} << (8 * size - 1);
  return static_cast<std::int64_t>(v ^ sign) - static_cast<std::int64_t>(sign);
}

void write_value(unsigned char* at, unsigned size, std::int64_t value) {
  const auto v = static_cast<std::uint64_t>(value);
  for (unsigned i = 0; i < size; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace

namespace {

void filter_fields(std::span<unsigned char> bytes, const CodeSite& site, bool encode) {
  struct Field {
    std::uint32_t at, end, next;
    FieldKind kind;
    std::uint8_t size;
  };
  // Instruction starts, their places and the fields first: lengths do not depend on the
  // fields, so encoded and decoded bytes give the same instructions.
  std::vector<std::uint32_t> starts, places;
  std::vector<Field> fields;
  walk_instructions(bytes, starts, places, [&](std::size_t at, const Form& f) {
    const auto end = static_cast<std::uint32_t>(at + f.length());
    if (f.rip) fields.push_back({static_cast<std::uint32_t>(at + f.head), end, 0, FieldKind::rip, 4});
    if (f.rel != FieldKind::none) {
      fields.push_back({static_cast<std::uint32_t>(at + f.head + f.disp), end,
                        static_cast<std::uint32_t>(starts.size()), f.rel, f.imm});
    }
  });
  const AddressCode addresses(site);
  for (const Field& f : fields) {
    unsigned char* field = bytes.data() + f.at;
    const std::int64_t value = read_signed(field, f.size);
    if (f.kind != FieldKind::jump) {
      const auto end = static_cast<std::uint32_t>(site.address + f.end);
      write_value(field, 4,
                  encode ? addresses.encode(static_cast<std::uint32_t>(end + value))
                         : static_cast<std::uint32_t>(addresses.decode(static_cast<std::uint32_t>(value)) - end));
      continue;
    }
    // The instruction starts within the field's reach are given codes by their place relative
    // to the instruction after the jump (by their number when those do not fit the field);
    // every other value keeps its order among the rest of the field's values.
    const std::int64_t min = -(std::int64_t{1} << (8 * f.size - 1)), max = -min - 1;
    const std::int64_t end = f.end;
    const auto lo = std::lower_bound(starts.begin(), starts.end(), std::max<std::int64_t>(0, end + min)) - starts.begin();
    const auto hi = std::upper_bound(starts.begin(), starts.end(), end + max) - starts.begin();
    const std::int64_t count = hi - lo, next = f.next;
    auto offset = [&](std::int64_t i) { return std::int64_t{starts[lo + i]} - end; };
    auto by_place = [&](std::int64_t i) { return std::int64_t{places[lo + i]} - std::int64_t{places[next]}; };
    auto by_number = [&](std::int64_t i) { return lo + i - next; };
    const bool places_fit = count == 0 || (by_place(0) >= min && by_place(count - 1) <= max);
    std::int64_t out;
    if (places_fit) {
      out = encode ? map_sorted(value, count, min, offset, by_place) : map_sorted(value, count, min, by_place, offset);
    } else {
      out = encode ? map_sorted(value, count, min, offset, by_number) : map_sorted(value, count, min, by_number, offset);
    }
    write_value(field, f.size, out);
  }
}

}  // namespace

void instruction_places(std::span<const unsigned char> bytes, std::vector<std::uint32_t>& starts,
                        std::vector<std::uint32_t>& places) {
  walk_instructions(bytes, starts, places, [](std::size_t, const Form&) {});
}

void encode_fields(std::span<unsigned char> bytes, const CodeSite& site) { filter_fields(bytes, site, true); }
void decode_fields(std::span<unsigned char> bytes, const CodeSite& site) { filter_fields(bytes, site, false); }

namespace {

// ---- Streams: the fields of one kind together --------------------------------------------------

// The streams after the heads (and the bytes after the last whole instruction), in their order.
enum StreamKind : std::size_t { displacements, rip_operands, bytes_8, immediates, jumps_8, jumps_32, calls, kinds };

// Where the displacement and the immediate of an instruction go (none: stays in the head).
constexpr std::size_t in_head = kinds;
std::size_t displacement_stream(const Form& f) { return f.disp == 4 ? (f.rip ? rip_operands : displacements) : in_head; }
std::size_t immediate_stream(const Form& f) {
  if (f.imm == 0) return in_head;
  if (f.rel == FieldKind::call) return calls;
  if (f.rel == FieldKind::jump) return f.imm == 1 ? jumps_8 : jumps_32;
  return f.imm == 1 ? bytes_8 : immediates;
}
// The bytes of an instruction its head entry holds: the head and a one-byte displacement.
std::size_t entry_size(const Form& f) { return f.valid ? f.head + (f.disp == 1 ? 1u : 0u) : 1u; }

}  // namespace

std::uint32_t split_streams(std::span<unsigned char> bytes) {
  std::vector<unsigned char> heads;
  std::array<std::vector<unsigned char>, kinds> streams;
  heads.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const unsigned char* p = bytes.data() + at;
    const Form f = read_form(p, bytes.size() - at);
    if (f.cut || (f.valid && f.length() > bytes.size() - at)) break;
    const std::size_t entry = entry_size(f);
    heads.insert(heads.end(), p, p + entry);
    if (!f.valid) {
      ++at;
      continue;
    }
    if (const std::size_t s = displacement_stream(f); s != in_head) streams[s].insert(streams[s].end(), p + f.head, p + f.head + 4);
    if (const std::size_t s = immediate_stream(f); s != in_head) {
      streams[s].insert(streams[s].end(), p + f.head + f.disp, p + f.length());
    }
    at += f.length();
  }
  // heads, the bytes after the last whole instruction, then each stream
  std::vector<unsigned char> out;
  out.reserve(bytes.size());
  out.insert(out.end(), heads.begin(), heads.end());
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
  for (const auto& s : streams) out.insert(out.end(), s.begin(), s.end());
  std::copy(out.begin(), out.end(), bytes.begin());
  return static_cast<std::uint32_t>(heads.size());
}

bool join_streams(std::span<unsigned char> bytes, std::uint32_t head_bytes) {
  if (head_bytes > bytes.size()) return false;
  // The heads are read where split_streams read the instructions: each head's bytes and the
  // heads after it are the bytes the instruction started with, and the bytes after the last
  // whole instruction follow the heads.
  std::array<std::size_t, kinds> sizes{};
  for (std::size_t p = 0; p < head_bytes;) {
    const Form f = read_form(bytes.data() + p, bytes.size() - p);
    if (f.cut || entry_size(f) > head_bytes - p) return false;
    p += entry_size(f);
    if (!f.valid) continue;
    if (const std::size_t s = displacement_stream(f); s != in_head) sizes[s] += 4;
    if (const std::size_t s = immediate_stream(f); s != in_head) sizes[s] += f.imm;
  }
  std::size_t fields = 0;
  for (const std::size_t n : sizes) fields += n;
  if (fields > bytes.size() - head_bytes) return false;
  const std::size_t trailing = bytes.size() - head_bytes - fields;
  std::array<std::size_t, kinds> next{};  // where each stream's next bytes lie
  next[0] = head_bytes + trailing;
  for (std::size_t s = 1; s < kinds; ++s) next[s] = next[s - 1] + sizes[s - 1];
  std::vector<unsigned char> out;
  out.reserve(bytes.size());
  auto take = [&](std::size_t stream, std::size_t n) {
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(next[stream]),
               bytes.begin() + static_cast<std::ptrdiff_t>(next[stream] + n));
    next[stream] += n;
  };
  for (std::size_t p = 0; p < head_bytes;) {
    const Form f = read_form(bytes.data() + p, bytes.size() - p);
    const std::size_t entry = entry_size(f);
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(p), bytes.begin() + static_cast<std::ptrdiff_t>(p + entry));
    p += entry;
    if (!f.valid) continue;
    if (const std::size_t s = displacement_stream(f); s != in_head) take(s, 4);
    if (const std::size_t s = immediate_stream(f); s != in_head) take(s, f.imm);
  }
  out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(head_bytes),
             bytes.begin() + static_cast<std::ptrdiff_t>(head_bytes + trailing));
  std::copy(out.begin(), out.end(), bytes.begin());
  return true;
}

std::uint32_t encode_code(std::span<unsigned char> bytes, const CodeSite& site) {
  encode_fields(bytes, site);
  return split_streams(bytes);
}

bool decode_code(std::span<unsigned char> bytes, const CodeSite& site, std::uint32_t head_bytes) {
  if (!join_streams(bytes, head_bytes)) return false;
  decode_fields(bytes, site);
  return true;
}

}  // namespace ormi::updates::delta
