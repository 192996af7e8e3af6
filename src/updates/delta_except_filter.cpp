#include "updates/delta_except_filter.hpp"

#include <algorithm>

#include "updates/delta_code_filter.hpp"

namespace ormi::updates::delta {
namespace {

constexpr unsigned char omitted = 0xff;       // DW_EH_PE_omit
constexpr unsigned char leb128 = 0x01;        // DW_EH_PE_uleb128
constexpr std::size_t longest_leb = 5;

// A LEB128 field at `at`: its length (0 when `bytes` end first or it is longer than
// longest_leb) and value.
struct Leb {
  std::size_t at = 0, length = 0;
  std::uint64_t value = 0;
};
Leb read_leb(std::span<const unsigned char> bytes, std::size_t at, std::size_t end) {
  Leb out{at, 0, 0};
  for (std::size_t k = 0; k < longest_leb && at + k < end; ++k) {
    out.value |= std::uint64_t{bytes[at + k] & 0x7fu} << (7 * k);
    if ((bytes[at + k] & 0x80) == 0) {
      out.length = k + 1;
      return out;
    }
  }
  out.length = 0;
  return out;
}

// The value bits of a field rewritten, its continuation bits kept.
void write_leb(std::span<unsigned char> bytes, const Leb& field, std::uint64_t value) {
  for (std::size_t k = 0; k < field.length; ++k) {
    bytes[field.at + k] = static_cast<unsigned char>(((value >> (7 * k)) & 0x7f) | (k + 1 < field.length ? 0x80 : 0));
  }
}

// The header of the exception table at `at`: where its call sites start and end, or none.
bool call_sites(std::span<const unsigned char> bytes, std::size_t at, std::size_t& first, std::size_t& end) {
  if (at + 3 > bytes.size() || bytes[at] != omitted) return false;
  std::size_t p = at + 2;
  if (bytes[at + 1] != omitted) {
    const Leb types = read_leb(bytes, p, bytes.size());
    if (types.length == 0) return false;
    p += types.length;
  }
  if (p >= bytes.size() || bytes[p] != leb128) return false;
  const Leb length = read_leb(bytes, p + 1, bytes.size());
  if (length.length == 0) return false;
  first = p + 1 + length.length;
  if (length.value > bytes.size() - first) return false;
  end = first + static_cast<std::size_t>(length.value);
  return true;
}

// One call-site field as a place: the instruction starts from `base` (an index into starts)
// within the field's values are given their places relative to base's (or their numbers
// when those do not fit), every other value keeps its order among the rest.
std::uint64_t code_field(std::uint64_t value, std::size_t length, const std::vector<std::uint32_t>& starts,
                         const std::vector<std::uint32_t>& places, std::size_t base, bool encode) {
  const std::int64_t max = (std::int64_t{1} << (7 * length)) - 1;
  const auto reach = std::upper_bound(starts.begin() + static_cast<std::ptrdiff_t>(base), starts.end(),
                                      static_cast<std::int64_t>(starts[base]) + max);
  const std::int64_t count = reach - (starts.begin() + static_cast<std::ptrdiff_t>(base));
  auto offset = [&](std::int64_t i) { return std::int64_t{starts[base + i]} - starts[base]; };
  auto by_place = [&](std::int64_t i) { return std::int64_t{places[base + i]} - places[base]; };
  auto by_number = [](std::int64_t i) { return i; };
  const auto v = static_cast<std::int64_t>(value);
  if (count > 0 && by_place(count - 1) <= max) {
    return static_cast<std::uint64_t>(encode ? map_sorted(v, count, 0, offset, by_place) : map_sorted(v, count, 0, by_place, offset));
  }
  return static_cast<std::uint64_t>(encode ? map_sorted(v, count, 0, offset, by_number) : map_sorted(v, count, 0, by_number, offset));
}

void filter(std::span<unsigned char> bytes, std::uint64_t address, const std::vector<UnwoundFunction>& functions,
            const CodeAt& code_at, std::uint64_t budget, bool encode) {
  // The tables in the region in their order, each with the first function that names it, and
  // each only when it starts after the call sites of those before it: what one rewrites is
  // never what decides where another's fields lie.
  const auto base = static_cast<std::uint32_t>(address);
  std::vector<std::pair<std::uint32_t, std::size_t>> tables;  // offset in the region, function
  for (std::size_t i = 0; i < functions.size(); ++i) {
    const std::uint32_t offset = functions[i].table - base;
    if (functions[i].table != 0 && offset < bytes.size()) tables.emplace_back(offset, i);
  }
  std::sort(tables.begin(), tables.end());
  std::vector<std::uint32_t> starts, places;
  std::span<const unsigned char> decoded;  // the code `starts` and `places` are of
  std::size_t rewritten_to = 0;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    if (t > 0 && tables[t].first == tables[t - 1].first) continue;
    const UnwoundFunction& f = functions[tables[t].second];
    std::size_t p = 0, end = 0;
    if (tables[t].first < rewritten_to || !call_sites(bytes, tables[t].first, p, end)) continue;
    rewritten_to = end;
    const std::span<const unsigned char> code = code_at(f.start, f.size);
    if (code.empty()) continue;
    // The function the table before was read with is not decoded again.
    if (code.data() != decoded.data() || code.size() != decoded.size()) {
      if (code.size() > budget) break;
      budget -= code.size();
      instruction_places(code, starts, places);
      decoded = code;
    }
    if (starts.empty()) continue;
    while (p < end) {
      Leb fields[4];
      for (Leb& field : fields) {
        field = read_leb(bytes, p, end);
        p += field.length;
        if (field.length == 0) break;
      }
      if (fields[3].length == 0) break;
      // The start first (its plain value places the length), the length, the landing pad.
      const Leb& start = fields[0];
      const std::uint64_t plain_start = encode ? start.value : code_field(start.value, start.length, starts, places, 0, false);
      write_leb(bytes, start, encode ? code_field(start.value, start.length, starts, places, 0, true) : plain_start);
      const auto at = std::lower_bound(starts.begin(), starts.end(), plain_start);
      if (at != starts.end() && *at == plain_start) {
        const Leb& length = fields[1];
        write_leb(bytes, length, code_field(length.value, length.length, starts, places,
                                            static_cast<std::size_t>(at - starts.begin()), encode));
      }
      const Leb& pad = fields[2];
      write_leb(bytes, pad, code_field(pad.value, pad.length, starts, places, 0, encode));
    }
  }
}

}  // namespace

std::vector<UnwoundFunction> unwound_functions(std::span<const unsigned char> table, std::uint64_t address) {
  std::vector<UnwoundFunction> out;
  const auto base = static_cast<std::uint32_t>(address);
  for (std::size_t at = 0; table.size() - at >= 8;) {
    const unsigned char* record = table.data() + at;
    const std::uint32_t length = read_u32(record);
    if (length == 0 || length == UINT32_MAX || length > table.size() - at - 4) break;
    const auto here = static_cast<std::uint32_t>(base + at);
    at += 4 + std::size_t{length};
    if (read_u32(record + 4) == 0 || length < 12) continue;
    UnwoundFunction f{here + 8 + read_u32(record + 8), read_u32(record + 12), 0};
    if (length >= 17 && record[16] == 4) f.table = here + 17 + read_u32(record + 17);
    out.push_back(f);
  }
  return out;
}

std::size_t call_sites_end(std::span<const unsigned char> bytes, std::size_t at) {
  std::size_t first = 0, end = 0;
  return call_sites(bytes, at, first, end) ? end : 0;
}

void encode_except_table(std::span<unsigned char> bytes, std::uint64_t address,
                         const std::vector<UnwoundFunction>& functions, const CodeAt& code, std::uint64_t budget) {
  filter(bytes, address, functions, code, budget, true);
}

void decode_except_table(std::span<unsigned char> bytes, std::uint64_t address,
                         const std::vector<UnwoundFunction>& functions, const CodeAt& code, std::uint64_t budget) {
  filter(bytes, address, functions, code, budget, false);
}

}  // namespace ormi::updates::delta
