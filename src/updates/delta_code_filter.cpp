#include "updates/delta_code_filter.hpp"

#include <algorithm>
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

Instruction decode_instruction(const unsigned char* at, std::size_t available) {
  constexpr std::size_t max_length = 15;
  // A byte past the end cuts the instruction short (length 0); one past the longest length
  // makes it no instruction (length 1).
  bool cut = false;
  auto byte = [&](std::size_t k) -> int {
    if (k >= max_length) return -1;
    if (k >= available) {
      cut = true;
      return -1;
    }
    return at[k];
  };
  auto failed = [&] { return cut ? Instruction{0} : Instruction{}; };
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
  if (byte(i) < 0) return failed();
  const unsigned char op = at[i++];
  Layout layout;
  bool wide = (rex & 8) != 0;
  if (op == 0x0f) {
    const int op2 = byte(i++);
    if (op2 < 0) return failed();
    if (op2 == 0x38) {
      if (byte(i++) < 0) return failed();
      layout = {true};
    } else if (op2 == 0x3a) {
      if (byte(i++) < 0) return failed();
      layout = {true, imm_8};
    } else {
      layout = two_byte(static_cast<unsigned char>(op2));
    }
  } else if (op == 0xc5 || op == 0xc4 || op == 0x62 || (op == 0x8f && (byte(i) < 0 || (byte(i) & 0x38) != 0))) {
    // VEX (C5: one more byte, C4: two), EVEX (62: three) and XOP (8F with a map: two).
    const std::size_t extra = op == 0xc5 ? 1 : op == 0x62 ? 3 : 2;
    for (std::size_t k = i; k <= i + extra; ++k) {
      if (byte(k) < 0) return failed();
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
    if (group3 && byte(i) < 0) return failed();
    layout = one_byte(op, group3 ? at[i] : 0);
  }

  Instruction out;
  if (layout.modrm) {
    const int modrm = byte(i++);
    if (modrm < 0) return failed();
    const unsigned mod = static_cast<unsigned>(modrm) >> 6, rm = static_cast<unsigned>(modrm) & 7;
    if (mod != 3) {
      std::size_t disp = mod == 1 ? 1 : mod == 2 ? 4 : 0;
      if (rm == 4) {
        const int sib = byte(i++);
        if (sib < 0) return failed();
        if (mod == 0 && (sib & 7) == 5) disp = 4;
      } else if (mod == 0 && rm == 5) {
        disp = 4;
        out.kind = FieldKind::rip;
        out.field_at = static_cast<std::uint8_t>(i);
        out.field_size = 4;
      }
      i += disp;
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
  if (layout.rel != FieldKind::none) {
    out.kind = layout.rel;
    out.field_at = static_cast<std::uint8_t>(i);
    out.field_size = static_cast<std::uint8_t>(imm);
  }
  i += imm;
  if (i > max_length) return {};
  if (i > available) return Instruction{0};
  out.length = static_cast<std::uint8_t>(i);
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

// ---- Jumps: counted in instructions ---------------------------------------------------------

// A jump's field of `size` bytes (1 or 4) at an instruction that ends at `end` and is
// followed by instruction `next`: the targets within the field's reach that are instruction
// starts of the region are numbered by how many instructions they lie from `next`; every other
// value keeps its order among the rest of the field's values.
class JumpCode {
 public:
  JumpCode(const std::vector<std::uint32_t>& starts, std::int64_t end, std::int64_t next, unsigned size)
      : starts_(starts), end_(end), min_(-(std::int64_t{1} << (8 * size - 1))), max_(-min_ - 1) {
    const auto reach_from = std::max<std::int64_t>(0, end + min_);
    lo_ = std::lower_bound(starts.begin(), starts.end(), reach_from) - starts.begin();
    hi_ = std::upper_bound(starts.begin(), starts.end(), end + max_) - starts.begin();  // one past
    first_ = lo_ - next;
  }

  std::int64_t encode(std::int64_t value) const {
    const std::int64_t target = end_ + value;
    const auto at = std::lower_bound(starts_.begin() + lo_, starts_.begin() + hi_, target) - starts_.begin();
    if (at < hi_ && starts_[at] == target) return first_ + (at - lo_);
    const std::int64_t rank = (value - min_) - (at - lo_);  // among the values that are no start
    return rank < first_ - min_ ? min_ + rank : first_ + (hi_ - lo_) + (rank - (first_ - min_));
  }

  std::int64_t decode(std::int64_t code) const {
    const std::int64_t count = hi_ - lo_;
    if (code >= first_ && code < first_ + count) return starts_[lo_ + (code - first_)] - end_;
    const std::int64_t rank = code < first_ ? code - min_ : (code - first_ - count) + (first_ - min_);
    // The value of that rank: past every start whose offset, less the starts before it, is
    // at most the rank.
    std::int64_t lo = 0, hi = count;  // the starts passed: [0, lo) pass, [hi, count) do not
    while (lo < hi) {
      const std::int64_t mid = lo + (hi - lo) / 2;
      if ((starts_[lo_ + mid] - end_ - min_) - mid <= rank) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return min_ + rank + lo;
  }

 private:
  const std::vector<std::uint32_t>& starts_;
  std::int64_t end_, min_, max_;
  std::int64_t lo_ = 0, hi_ = 0, first_ = 0;
};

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

void filter(std::span<unsigned char> bytes, std::uint64_t address, std::span<const AddressSegment> segments,
            bool encode) {
  struct Field {
    std::uint32_t at, end, next;
    FieldKind kind;
    std::uint8_t size;
  };
  // Instruction starts and fields first: lengths do not depend on the fields, so encoded
  // and decoded bytes give the same instructions.
  std::vector<std::uint32_t> starts;
  std::vector<Field> fields;
  starts.reserve(bytes.size() / 4);
  for (std::size_t at = 0; at < bytes.size();) {
    const Instruction ins = decode_instruction(bytes.data() + at, bytes.size() - at);
    // An instruction the region cuts short ends it: whether it fits depends on bytes that
    // the fields of what would follow it could change.
    if (ins.length == 0) break;
    if (ins.kind != FieldKind::none) {
      fields.push_back({static_cast<std::uint32_t>(at + ins.field_at), static_cast<std::uint32_t>(at + ins.length),
                        static_cast<std::uint32_t>(starts.size() + 1), ins.kind, ins.field_size});
    }
    starts.push_back(static_cast<std::uint32_t>(at));
    at += ins.length;
  }
  for (const Field& f : fields) {
    unsigned char* field = bytes.data() + f.at;
    const std::int64_t value = read_signed(field, f.size);
    if (f.kind == FieldKind::jump) {
      const JumpCode code(starts, f.end, f.next, f.size);
      write_value(field, f.size, encode ? code.encode(value) : code.decode(value));
      continue;
    }
    const auto end = static_cast<std::uint32_t>(address + f.end);
    if (encode) {
      write_value(field, 4, to_canonical(static_cast<std::uint32_t>(end + value), segments));
    } else {
      write_value(field, 4, static_cast<std::uint32_t>(from_canonical(static_cast<std::uint32_t>(value), segments) - end));
    }
  }
}

}  // namespace

void encode_code(std::span<unsigned char> bytes, std::uint64_t address, std::span<const AddressSegment> segments) {
  filter(bytes, address, segments, true);
}

void decode_code(std::span<unsigned char> bytes, std::uint64_t address, std::span<const AddressSegment> segments) {
  filter(bytes, address, segments, false);
}

}  // namespace ormi::updates::delta
