#include "updates/delta_code_regions.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "updates/delta_except_filter.hpp"

namespace ormi::updates::delta {
namespace {

constexpr std::uint32_t load_segment = 1;  // PT_LOAD
constexpr std::uint32_t unwind_table = 0x6474e550;  // PT_GNU_EH_FRAME
constexpr std::uint32_t dynamic_table = 2;           // PT_DYNAMIC
constexpr std::uint32_t writable = 2;                // PF_W
constexpr std::uint32_t executable = 1;    // PF_X
constexpr std::size_t max_program_headers = 64;

std::uint64_t le(std::string_view bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = 0; i < width; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
  return v;
}

struct LoadSegment {
  std::uint64_t offset, file_size, address, memory_size;
  bool code, writable;
};

struct Program {
  std::uint64_t size = 0;  // of the whole file, as its headers tell
  std::vector<LoadSegment> loads;
  std::uint64_t unwind_offset = 0, unwind_size = 0, unwind_address = 0;  // PT_GNU_EH_FRAME, if any
  std::uint64_t dynamic_offset = 0, dynamic_size = 0;                     // PT_DYNAMIC, if any
};

// The program whose ELF header starts `bytes`, if it is one for x86-64 with its program
// headers within `bytes`.
bool read_program(std::string_view bytes, Program& out) {
  constexpr std::size_t header = 64, entry = 56;
  if (bytes.size() < header || bytes.substr(0, 4) != std::string_view("\x7f" "ELF", 4) || bytes[4] != 2 ||
      bytes[5] != 1 || le(bytes, 18, 2) != 62) {
    return false;
  }
  const std::uint64_t phoff = le(bytes, 32, 8), shoff = le(bytes, 40, 8);
  const std::uint64_t phentsize = le(bytes, 54, 2), phnum = le(bytes, 56, 2);
  const std::uint64_t shentsize = le(bytes, 58, 2), shnum = le(bytes, 60, 2);
  if (phentsize != entry || phnum == 0 || phnum > max_program_headers || phoff > bytes.size() ||
      phnum * entry > bytes.size() - phoff) {
    return false;
  }
  out = {};
  out.size = shoff < (std::uint64_t{1} << 40) ? shoff + shnum * shentsize : 0;
  for (std::uint64_t i = 0; i < phnum; ++i) {
    const std::size_t at = static_cast<std::size_t>(phoff + i * entry);
    if (le(bytes, at, 4) == unwind_table) {
      out.unwind_offset = le(bytes, at + 8, 8);
      out.unwind_address = le(bytes, at + 16, 8);
      out.unwind_size = le(bytes, at + 32, 8);
    }
    if (le(bytes, at, 4) == dynamic_table) {
      out.dynamic_offset = le(bytes, at + 8, 8);
      out.dynamic_size = le(bytes, at + 32, 8);
    }
    if (le(bytes, at, 4) != load_segment) continue;
    LoadSegment s{le(bytes, at + 8, 8), le(bytes, at + 32, 8), le(bytes, at + 16, 8), le(bytes, at + 40, 8),
                  (le(bytes, at + 4, 4) & executable) != 0, (le(bytes, at + 4, 4) & writable) != 0};
    if (s.offset > (std::uint64_t{1} << 40) || s.file_size > (std::uint64_t{1} << 40)) return false;
    out.size = std::max(out.size, s.offset + s.file_size);
    out.loads.push_back(s);
  }
  return !out.loads.empty();
}

// The program's loaded segments as the filter takes them, or none when they do not fit its
// rules (addresses are then taken as they are).
std::vector<AddressSegment> address_segments(const Program& program) {
  std::vector<AddressSegment> segments;
  for (const LoadSegment& s : program.loads) {
    if (s.memory_size > 0) segments.push_back({s.address, s.memory_size});
  }
  std::sort(segments.begin(), segments.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  if (!valid_address_segments(segments)) segments.clear();
  return segments;
}

// The function starts of the search table in `table` (.eh_frame_hdr loaded at `address`), in
// the encodings linkers write: version 1, the frame pointer pc-relative sdata4, the count
// udata4, the table datarel sdata4.
std::vector<std::uint32_t> function_starts(std::string_view table, std::uint64_t address) {
  std::vector<std::uint32_t> starts;
  if (table.size() < 12 || table.substr(0, 4) != std::string_view("\x01\x1b\x03\x3b", 4)) return starts;
  const std::uint64_t count = std::min<std::uint64_t>(le(table, 8, 4), (table.size() - 12) / 8);
  starts.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(le(table, 12 + 8 * i, 4)));
    const std::uint64_t start = address + static_cast<std::uint64_t>(static_cast<std::int64_t>(offset));
    if (start <= UINT32_MAX) starts.push_back(static_cast<std::uint32_t>(start));
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// The bytes [offset, offset + size) of a program's file, gathered from the frames that hold
// it, or nothing when they do not hold all of them.
std::string program_bytes(const std::vector<FrameView>& frames,
                          const std::vector<std::pair<std::size_t, std::uint64_t>>& held, std::size_t first,
                          std::uint64_t start_in_first, std::uint64_t offset, std::uint64_t size) {
  std::string out;
  if (size > (std::uint64_t{1} << 24)) return out;
  for (const auto& [frame, file_at] : held) {
    const std::uint64_t skip = frame == first ? start_in_first : 0;
    const std::uint64_t length = frames[frame].content.size() - skip;
    const std::uint64_t from = std::max(offset + out.size(), file_at), to = std::min(offset + size, file_at + length);
    if (from != offset + out.size() || from >= to) continue;
    out.append(frames[frame].content.substr(static_cast<std::size_t>(skip + (from - file_at)),
                                            static_cast<std::size_t>(to - from)));
  }
  if (out.size() != size) out.clear();
  return out;
}

// The length of the .eh_frame records at the start of `table`, up to its terminator.
std::uint64_t frame_table_size(std::string_view table) {
  std::uint64_t at = 0;
  while (table.size() - at >= 4) {
    const std::uint64_t length = le(table, static_cast<std::size_t>(at), 4);
    if (length == 0 || length == UINT32_MAX || length > table.size() - at - 4) break;
    at += 4 + length;
  }
  return at;
}

}  // namespace

void pair_starts(const std::vector<std::uint32_t>& a, const std::vector<std::uint32_t>& b,
                 std::vector<std::uint32_t>& old_labels, std::vector<std::uint32_t>& new_labels) {
  old_labels.clear();
  new_labels.clear();
  const std::size_t n = a.size(), m = b.size();
  auto gap = [](const std::vector<std::uint32_t>& x, std::size_t i) { return x[i + 1] - x[i]; };
  std::size_t front = 0;  // functions paired from the start: those before kept their size
  while (front < n && front < m && (front == 0 || gap(a, front - 1) == gap(b, front - 1))) ++front;
  std::size_t back = 0;   // and from the end
  while (back < n - front && back < m - front && (back == 0 || gap(a, n - 1 - back) == gap(b, m - 1 - back))) ++back;
  for (std::size_t i = 0; i < front; ++i) {
    old_labels.push_back(a[i]);
    new_labels.push_back(b[i]);
  }
  if (n - front - back == m - front - back) {
    for (std::size_t i = front; i < n - back; ++i) {
      old_labels.push_back(a[i]);
      new_labels.push_back(b[i]);
    }
  }
  for (std::size_t i = back; i > 0; --i) {
    old_labels.push_back(a[n - i]);
    new_labels.push_back(b[m - i]);
  }
}

CodeMap find_code(const std::vector<FrameView>& frames) {
  CodeMap map;
  for (std::size_t first = 0; first < frames.size(); ++first) {
    const std::string_view content = frames[first].content;
    for (std::size_t at = content.find("\x7f" "ELF"); at != std::string_view::npos;
         at = content.find("\x7f" "ELF", at + 1)) {
      Program program;
      if (!read_program(content.substr(at), program)) continue;
      // The frames that hold the program: this one, and when it starts here the whole
      // blocks that follow it in the file.
      std::vector<std::pair<std::size_t, std::uint64_t>> held{{first, 0}};  // frame, file offset of its content
      std::uint64_t covered = content.size() - at;
      if (at == 0) {
        for (std::size_t k = first + 1; k < frames.size() && covered < program.size; ++k) {
          const FrameView& before = frames[k - 1];
          if (before.content.size() != content.size() || frames[k].offset != before.offset + before.length) break;
          held.emplace_back(k, covered);
          covered += frames[k].content.size();
        }
      }
      const std::size_t index = map.programs.size();
      bool any = false;
      // The part of a file range in each frame's content (the first frame's from `at`).
      auto add_range = [&](std::uint64_t offset, std::uint64_t size, std::uint64_t address, RegionForm form) {
        for (const auto& [frame, file_at] : held) {
          const std::uint64_t start = frame == first ? at : 0;
          const std::uint64_t from = std::max(offset, file_at),
                              to = std::min(offset + size, file_at + frames[frame].content.size() - start);
          if (from >= to) continue;
          map.pieces.push_back({frame, start + (from - file_at), to - from, address + (from - offset), index, form});
          any = true;
        }
      };
      for (const LoadSegment& s : program.loads) {
        if (s.code) add_range(s.offset, s.file_size, s.address, RegionForm::code);
      }
      // Where an address lies in the file, if a loaded segment holds it there.
      auto file_offset = [&](std::uint64_t address, std::uint64_t& offset, std::uint64_t& room) {
        for (const LoadSegment& s : program.loads) {
          if (address < s.address || address - s.address >= s.file_size) continue;
          offset = s.offset + (address - s.address);
          room = s.file_size - (address - s.address);
          return true;
        }
        return false;
      };
      if (any) {
        for (const LoadSegment& s : program.loads) {
          if (s.writable && !s.code) add_range(s.offset, s.file_size, s.address, RegionForm::pointer_table);
        }
        // The RELA relocations the dynamic table names (DT_RELA, DT_RELASZ).
        const std::string dynamic = program_bytes(frames, held, first, at, program.dynamic_offset, program.dynamic_size);
        std::uint64_t rela = 0, rela_size = 0;
        for (std::size_t d = 0; d + 16 <= dynamic.size(); d += 16) {
          if (le(dynamic, d, 8) == 7) rela = le(dynamic, d + 8, 8);
          if (le(dynamic, d, 8) == 8) rela_size = le(dynamic, d + 8, 8);
        }
        std::uint64_t offset = 0, room = 0;
        if (rela_size > 0 && file_offset(rela, offset, room)) {
          add_range(offset, std::min(rela_size, room) / 24 * 24, rela, RegionForm::relocation_table);
        }
      }
      // The exception tables the FDEs of .eh_frame name, from the first to the end of the call
      // sites of the last, where one segment holds them all after .eh_frame.
      auto add_except_tables = [&](std::span<const unsigned char> table, std::uint64_t table_address) {
        std::uint64_t lowest = UINT64_MAX;
        const auto functions = unwound_functions(table, table_address);
        for (const UnwoundFunction& f : functions) {
          if (f.table != 0) lowest = std::min<std::uint64_t>(lowest, f.table);
        }
        std::uint64_t offset = 0, room = 0;
        if (lowest < table_address + table.size() || !file_offset(lowest, offset, room)) return;
        const std::string tables = program_bytes(frames, held, first, at, offset, std::min<std::uint64_t>(room, max_code_region));
        const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(tables.data()), tables.size());
        std::size_t end = 0;
        for (const UnwoundFunction& f : functions) {
          if (f.table >= lowest && f.table - lowest < bytes.size()) end = std::max(end, call_sites_end(bytes, f.table - lowest));
        }
        if (end > 0) add_range(offset, end, lowest, RegionForm::except_table);
      };
      const std::string search = program_bytes(frames, held, first, at, program.unwind_offset, program.unwind_size);
      if (any && search.size() >= 12 && search.substr(0, 4) == std::string_view("\x01\x1b\x03\x3b", 4)) {
        const std::uint64_t entries = std::min<std::uint64_t>(le(search, 8, 4), (search.size() - 12) / 8);
        add_range(program.unwind_offset + 12, entries * 8, program.unwind_address + 12, RegionForm::search_table);
        // .eh_frame, where the header's pointer says, up to its terminator within its segment.
        const std::uint64_t frames_address =
            program.unwind_address + 4 + static_cast<std::uint64_t>(static_cast<std::int64_t>(
                                                 static_cast<std::int32_t>(static_cast<std::uint32_t>(le(search, 4, 4)))));
        for (const LoadSegment& s : program.loads) {
          if (frames_address < s.address || frames_address >= s.address + s.file_size) continue;
          const std::uint64_t offset = s.offset + (frames_address - s.address);
          const std::string table = program_bytes(frames, held, first, at, offset,
                                                  std::min<std::uint64_t>(s.offset + s.file_size - offset, max_code_region));
          const std::uint64_t table_size = frame_table_size(table);
          add_range(offset, table_size, frames_address, RegionForm::frame_table);
          add_except_tables(std::span(reinterpret_cast<const unsigned char*>(table.data()), static_cast<std::size_t>(table_size)),
                            frames_address);
        }
      }
      if (any) {
        map.programs.push_back(address_segments(program));
        map.starts.push_back(function_starts(search, program.unwind_address));
      }
    }
  }
  std::sort(map.pieces.begin(), map.pieces.end(), [](const CodePiece& a, const CodePiece& b) {
    return a.frame != b.frame ? a.frame < b.frame : a.offset < b.offset;
  });
  // A program found inside another's code keeps only what does not overlap it.
  std::vector<CodePiece> disjoint;
  for (const CodePiece& p : map.pieces) {
    if (!disjoint.empty() && disjoint.back().frame == p.frame && disjoint.back().offset + disjoint.back().length > p.offset) {
      continue;
    }
    disjoint.push_back(p);
  }
  map.pieces = std::move(disjoint);
  return map;
}

}  // namespace ormi::updates::delta
