// The x86-64 code filter of release patches: the instructions it sees, what it keeps stable
// when code moves, that it is undone exactly, and where the maker finds programs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <tuple>
#include <memory>
#include <random>
#include <sstream>

#include "install/support.hpp"
#include "updates/delta_code_filter.hpp"
#include "updates/delta_code_regions.hpp"
#include "updates/delta_data_filter.hpp"
#include "updates/delta_except_filter.hpp"
#include "updates/delta_format.hpp"
#include "updates/delta_unwind_filter.hpp"

namespace ormi::updates::delta {
namespace {

using Bytes = std::vector<unsigned char>;

// Spaces are skipped and two digits are taken at a time: "e8 10" gives e8 at index 0, a skip at 2
// and 10 at 3. The condition `i + 1 < size` handles empty text without an underflow and drops a
// lone last digit. Text that is not hexadecimal makes std::stoi throw.
Bytes hex(std::string_view text) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

TEST(DeltaCodeFilter, SeesInstructionsAndTheirFields) {
  struct Case {
    const char* what;
    const char* bytes;
    // The decoder's answer for input it cannot take is part of the contract: 0 when the bytes end
    // inside the instruction, and 1 for the row of fifteen 66 prefixes and a nop, so that a walk
    // moves on by one byte.
    unsigned length;
    FieldKind kind;
    // field_at counts from the first byte of the instruction, prefixes included. For the EVEX row,
    // four prefix bytes, the opcode and the ModRM byte put the displacement at 6, and its 4 bytes
    // end the length of 10.
    unsigned field_at, field_size;
  };
  const Case cases[] = {
      {"call rel32", "e8 10 20 30 40", 5, FieldKind::call, 1, 4},
      {"jmp rel32", "e9 10 20 30 40", 5, FieldKind::jump, 1, 4},
      {"jmp rel8", "eb 05", 2, FieldKind::jump, 1, 1},
      {"je rel8", "74 10", 2, FieldKind::jump, 1, 1},
      {"je rel32", "0f 84 00 01 00 00", 6, FieldKind::jump, 2, 4},
      {"loop (left as it is)", "e2 fe", 2, FieldKind::none, 0, 0},
      {"lea rax, [rip+d]", "48 8d 05 00 10 00 00", 7, FieldKind::rip, 3, 4},
      {"mov dword [rip+d], imm32", "c7 05 00 10 00 00 01 00 00 00", 10, FieldKind::rip, 2, 4},
      {"mov word [rip+d], imm16", "66 c7 05 00 10 00 00 01 00", 9, FieldKind::rip, 3, 4},
      {"movabs rax, imm64", "48 b8 01 02 03 04 05 06 07 08", 10, FieldKind::none, 0, 0},
      {"mov eax, imm32", "b8 01 02 03 04", 5, FieldKind::none, 0, 0},
      {"mov ax, imm16", "66 b8 01 02", 4, FieldKind::none, 0, 0},
      {"mov eax, [disp32] (SIB, no base)", "8b 04 25 00 10 00 00", 7, FieldKind::none, 0, 0},
      {"mov eax, [rsp+8]", "8b 44 24 08", 4, FieldKind::none, 0, 0},
      {"test al, imm8", "f6 c0 01", 3, FieldKind::none, 0, 0},
      {"not al", "f6 d0", 2, FieldKind::none, 0, 0},
      {"test eax, imm32", "f7 c0 01 02 03 04", 6, FieldKind::none, 0, 0},
      {"neg eax", "f7 d8", 2, FieldKind::none, 0, 0},
      {"vzeroupper (VEX, no ModRM)", "c5 f8 77", 3, FieldKind::none, 0, 0},
      {"vmovdqa xmm0, [rip+d] (VEX)", "c5 f9 6f 05 00 10 00 00", 8, FieldKind::rip, 4, 4},
      {"vpalignr (VEX map 3, imm8)", "c4 e3 79 0f c1 04", 6, FieldKind::none, 0, 0},
      {"vmovaps zmm0, [rip+d] (EVEX)", "62 f1 7c 48 28 05 00 10 00 00", 10, FieldKind::rip, 6, 4},
      {"palignr (0F 3A, imm8)", "66 0f 3a 0f c1 08", 6, FieldKind::none, 0, 0},
      {"pfmul (3DNow!)", "0f 0f c1 b4", 4, FieldKind::none, 0, 0},
      {"enter", "c8 10 00 00", 4, FieldKind::none, 0, 0},
      {"mov eax, [moffs64]", "a1 01 02 03 04 05 06 07 08", 9, FieldKind::none, 0, 0},
      {"mov eax, [moffs32]", "67 a1 01 02 03 04", 6, FieldKind::none, 0, 0},
      {"REX before a legacy prefix counts for nothing", "48 66 b8 01 02", 5, FieldKind::none, 0, 0},
      {"endbr64", "f3 0f 1e fa", 4, FieldKind::none, 0, 0},
      {"syscall", "0f 05", 2, FieldKind::none, 0, 0},
      {"a call cut short", "e8 00 00", 0, FieldKind::none, 0, 0},
      {"a ModRM operand cut short", "8b 84 24 00", 0, FieldKind::none, 0, 0},
      {"more than 15 bytes", "66 66 66 66 66 66 66 66 66 66 66 66 66 66 66 90", 1, FieldKind::none, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes b = hex(c.bytes);
    const Instruction ins = decode_instruction(b.data(), b.size());
    EXPECT_EQ(ins.length, c.length);
    EXPECT_EQ(ins.kind, c.kind);
    // Where no field is found, the position and size are left unchecked, so the zeros in those
    // rows are only filler.
    if (c.kind != FieldKind::none) {
      EXPECT_EQ(ins.field_at, c.field_at);
      EXPECT_EQ(ins.field_size, c.field_size);
    }
  }
}

// A compiled program of the machine and the file range of its .text, from objdump.
struct Text {
  // The whole file and not just .text, because `offset` and `starts` both index into it.
  std::string file;
  std::uint64_t offset = 0, size = 0;
  std::vector<std::uint64_t> starts;  // instruction starts, as offsets in the file
};

// Runs the command through the shell and collects its standard output. The exit status is dropped,
// so a command that cannot run shows up as empty output, which the callers turn into "no such
// section". The deleter closes the pipe, and is not called for a null pointer.
std::string output_of(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  if (!pipe) return out;
  char buffer[1 << 16];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
  return out;
}

const std::string system_library = "/usr/lib/x86_64-linux-gnu/libzstd.so.1";

// A section of the machine's libzstd, from objdump: its bytes and address.
struct Section {
  std::string bytes;
  // The address is where the section is loaded and the offset where it lies in the file. The two
  // can differ, so filters get the address and byte lookups use the offset.
  std::uint64_t address = 0, offset = 0;
};
// Gives nullopt when the library or objdump is missing, when no section has the name, or when the
// section does not fit in the file.
std::optional<Section> system_section(const std::string& wanted) {
  const std::string file = testing::read_file(system_library);
  std::istringstream headers(output_of("objdump -h " + system_library));
  for (std::string line; std::getline(headers, line);) {
    std::istringstream fields(line);
    std::string index, name, size, vma, lma, offset;
    // A section line holds index, name, size, two addresses and file offset. The heading and the
    // lines of flags also pass through here, but either yield too few words or have another word
    // in the place of the name. The numbers are hexadecimal without a prefix, hence base 16 below.
    if (fields >> index >> name >> size >> vma >> lma >> offset && name == wanted) {
      Section s;
      s.address = std::stoull(vma, nullptr, 16);
      s.offset = std::stoull(offset, nullptr, 16);
      const auto length = std::stoull(size, nullptr, 16);
      // substr would quietly return fewer bytes than asked for, or throw when the offset is past
      // the end, so the range is checked first. An unreadable file has size 0 and ends here too.
      if (s.offset + length > file.size()) return std::nullopt;
      s.bytes = file.substr(s.offset, length);
      return s;
    }
  }
  return std::nullopt;
}

std::optional<Text> system_text() {
  const std::string& path = system_library;
  Text t;
  t.file = testing::read_file(path);
  if (t.file.empty()) return std::nullopt;
  const auto text = system_section(".text");
  if (!text) return std::nullopt;
  t.size = text->bytes.size();
  t.offset = text->offset;
  const std::uint64_t address = text->address;
  // -w keeps a long instruction on one line. Without it objdump continues the bytes on a second
  // line with an address of its own, which would be counted as another instruction start.
  std::istringstream listing(output_of("objdump -d -w -j .text " + path));
  for (std::string line; std::getline(listing, line);) {
    // Instruction lines are indented and have a colon and a tab after the address. Lines naming a
    // function start with the address itself, and blank lines are too short.
    const auto colon = line.find(":\t");
    if (line.size() < 2 || line[0] != ' ' || colon == std::string::npos) continue;
    // From a load address to a file offset: with .text loaded at 0x5000 and stored at 0x4000, an
    // instruction listed at 5010 becomes 0x4010.
    t.starts.push_back(std::stoull(line.substr(0, colon), nullptr, 16) - address + t.offset);
  }
  return t;
}

TEST(DeltaCodeFilter, FindsTheInstructionsObjdumpFindsInACompiledLibrary) {
  auto text = system_text();
  if (!text) GTEST_SKIP() << "no libzstd.so.1 or objdump here";
  // A listing that could not be parsed fails here by its count, not later as a disagreement of the
  // decoder.
  ASSERT_GT(text->starts.size(), 10000u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(text->file.data());
  std::vector<std::uint64_t> starts;
  // A linear walk, in which each start is the previous one plus its decoded length. A single wrong
  // length therefore shifts the starts after it and shows in the comparison, even where the field
  // kinds are not looked at.
  for (std::uint64_t at = text->offset; at < text->offset + text->size;) {
    starts.push_back(at);
    at += decode_instruction(bytes + at, text->offset + text->size - at).length;
  }
  // The vectors are compared inside EXPECT_TRUE so that a mismatch prints two counts and not many
  // thousand offsets.
  EXPECT_TRUE(starts == text->starts) << starts.size() << " instructions, objdump " << text->starts.size();
}

TEST(DeltaCodeFilter, DecodingUndoesEncodingWhateverTheBytes) {
  // The segments leave gaps, such as 0x10000 to 0x11000 and 0xa1000 to 0xa2000, and end at
  // 0xa8000. Computed targets can thus land inside a segment, between two, or past the last one.
  const std::vector<AddressSegment> segments = {{0, 0x10000}, {0x11000, 0x90000}, {0xa2000, 0x3000}, {0xa6000, 0x2000}};
  const std::vector<std::uint32_t> labels = {0x11000, 0x11040, 0x12000, 0x20000, 0x90000};
  // The fixed seed makes the inputs the same on each run, so the index in a failure's trace finds
  // the same bytes again.
  std::mt19937 random(7);
  struct Input {
    Bytes bytes;
    std::uint64_t address;
  };
  std::vector<Input> inputs;
  for (int i = 0; i < 300; ++i) {
    Bytes b(1 + random() % 4000);
    // Many call, jump and ModRM-looking bytes, so that every path is taken.
    for (auto& c : b) c = random() % 3 == 0 ? static_cast<unsigned char>(0xe8 + random() % 4) : static_cast<unsigned char>(random());
    // The address is drawn below 0x100000 without regard to the segments, so some inputs lie in a
    // gap or beyond the last segment. Undoing the filter must not depend on where the code is
    // placed.
    inputs.push_back({std::move(b), random() % 0x100000});
  }
  // The real sections each filter is made for, and every filter on each.
  for (const char* name : {".text", ".eh_frame_hdr", ".eh_frame", ".rela.dyn", ".data.rel.ro"}) {
    if (auto section = system_section(name)) {
      inputs.push_back({Bytes(section->bytes.begin(), section->bytes.end()), section->address});
    }
  }
  // 300 random inputs and 5 sections. The loop above passes over a section it cannot read, so this
  // count is what reports one.
  EXPECT_EQ(inputs.size(), 305u) << "libzstd.so.1 has those sections";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(i);
    // Forms are tried on inputs they were not made for as well, since a filter has to be undone
    // exactly even when its region is not the table it expects.
    for (std::uint8_t form = 0; form <= last_region_form; ++form) {
      // Once with segments and labels and once with neither, so the handling of targets that
      // cannot be placed is exercised too.
      for (const auto& [table, names] : {std::pair{segments, labels}, std::pair{std::vector<AddressSegment>{}, std::vector<std::uint32_t>{}}}) {
        SCOPED_TRACE(static_cast<int>(form));
        Patch patch;
        patch.address_segments = table;
        patch.labels = {{names, names}};
        // The region spans the whole input, uses the segment table from its first entry, names
        // label table 0 and starts with no head bytes. The length of the heads is not known until
        // encoding is done.
        const CodeRegion region{Stream::payload, 0, inputs[i].bytes.size(), inputs[i].address, 0,
                                static_cast<std::uint8_t>(table.size()), 0, 0, static_cast<RegionForm>(form)};
        Bytes b = inputs[i].bytes;
        CodeRegion encoded = region;
        // Encoding works in place and returns how many head bytes it gathered at the front.
        // Decoding reads that number from the region, so it is stored in the copy that
        // decode_region gets.
        encoded.head_bytes = encode_region(patch, region, b);
        // Undoing would also succeed if encoding did nothing, so large inputs must really change.
        // Random inputs have at most 4000 bytes and stay below the bound, as they may hold nothing
        // to rewrite.
        if (form == 0 && b.size() > 100000) {
          EXPECT_NE(b, inputs[i].bytes) << "real code is rewritten";
        }
        ASSERT_TRUE(decode_region(patch, encoded, b));
        ASSERT_EQ(b, inputs[i].bytes);
      }
    }
  }
}

// The exception tables of a compiled C++ library, read with its frame table and code: most
// call sites rewritten, and all of them back after decoding.
TEST(DeltaCodeFilter, UndoesTheExceptionTablesOfACompiledLibrary) {
  const std::string path = "/usr/lib/x86_64-linux-gnu/libstdc++.so.6";
  std::string file = testing::read_file(path);
  if (file.empty()) GTEST_SKIP() << "no " << path << " here";
  // The file is passed as one frame at offset 0 that holds all of its content, so a piece's offset
  // in the frame is also its offset in the file.
  const CodeMap map = find_code({{0, file.size(), file}});
  ASSERT_FALSE(map.programs.empty());
  Patch patch;
  patch.address_segments = map.programs[0];
  for (const CodePiece& p : map.pieces) {
    // The patch carries the segments of program 0 alone, and the addresses of another program's
    // pieces would be placed with the wrong table.
    if (p.program != 0) continue;
    patch.code.push_back({Stream::payload, p.offset, p.length, p.address, 0,
                          static_cast<std::uint8_t>(patch.address_segments.size()), no_labels, 0, p.form});
  }
  const CodeRegion* tables = nullptr;
  for (const CodeRegion& r : patch.code) {
    if (r.form == RegionForm::except_table) tables = &r;
  }
  ASSERT_NE(tables, nullptr) << "the library's exception tables are found";
  // The span below points into `file`, so encoding changes it in place. This copy is what the
  // changed bytes are counted against and what decoding has to restore.
  const std::string plain = file;
  const std::span<unsigned char> stream(reinterpret_cast<unsigned char*>(file.data()), file.size());
  // The exception tables are read with the help of the frame table and the code. Only the
  // exception table region is encoded here, so the rest of the stream stays plain and one context
  // serves both directions.
  const ExceptContext context(patch, Stream::payload, stream);
  encode_region(patch, *tables, stream, &context);
  std::size_t changed = 0;
  for (std::uint64_t i = tables->offset; i < tables->offset + tables->length; ++i) changed += file[i] != plain[i];
  // More than a quarter of the table's bytes must differ, for example over 2000 of 8000, which a
  // filter that recognised only a few call sites would not reach.
  EXPECT_GT(changed, tables->length / 4);
  ASSERT_TRUE(decode_region(patch, *tables, stream, &context));
  EXPECT_TRUE(file == plain);
}

// Functions are decoded for their exception tables within a budget of code bytes: a patch whose
// tables keep switching between large functions costs no more than that, the tables past it stay
// as they are, and decoding with the same budget undoes encoding.
TEST(DeltaCodeFilter, DecodesFunctionsForTheirExceptionTablesWithinItsBudget) {
  // 200 calls of 5 bytes make 1000 bytes. The second function size, 995, is 199 calls, so both
  // sizes end between two instructions.
  Bytes code;
  for (int i = 0; i < 200; ++i) {
    for (const unsigned char c : hex("e8 00 00 00 00")) code.push_back(c);
  }
  // Four tables of one call site (start 7, length 9, landing pad 23, no action), 16 bytes apart,
  // read with a function of 1000 bytes and one of 995 in turn.
  Bytes plain;
  for (int t = 0; t < 4; ++t) {
    // In the exception table layout the two ff bytes say that the landing pad base and the type
    // table are left out, 01 that call sites are ULEB128 numbers, and 04 that they take 4 bytes:
    // 07, 09, 17 (23) and 00. Eight zero bytes pad the table to 16.
    const Bytes table = hex("ff ff 01 04 07 09 17 00 00 00 00 00 00 00 00 00");
    plain.insert(plain.end(), table.begin(), table.end());
  }
  const std::vector<UnwoundFunction> functions = {
      {0x1000, 1000, 0x8000}, {0x1000, 995, 0x8010}, {0x1000, 1000, 0x8020}, {0x1000, 995, 0x8030}};
  const CodeAt code_at = [&](std::uint32_t start, std::uint32_t size) {
    return std::span<const unsigned char>(code).subspan(start - 0x1000, size);
  };
  struct Case {
    std::uint64_t budget;
    // Switching back to a function costs its size again. 1000 bytes do not fit in 999. After the
    // first table, 994 of 1994 are left, one too few for 995, while 1995 pays for both. All four
    // cost 3990. With 999 the second function would fit by itself, yet no table is rewritten: the
    // first miss ends the work.
    int tables_rewritten;
  } cases[] = {{999, 0}, {1994, 1}, {1995, 2}, {UINT64_MAX, 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    Bytes b = plain;
    encode_except_table(b, 0x8000, functions, code_at, c.budget);
    for (int t = 0; t < 4; ++t) {
      EXPECT_EQ(!std::equal(b.begin() + 16 * t, b.begin() + 16 * t + 16, plain.begin() + 16 * t), t < c.tables_rewritten)
          << "table " << t;
    }
    // Decoding gets the same budget because it has to stop at the same table. With another one it
    // would treat plain tables as encoded, or leave encoded ones alone.
    decode_except_table(b, 0x8000, functions, code_at, c.budget);
    EXPECT_EQ(b, plain);
  }
}

TEST(DeltaCodeFilter, RefusesHeadsThatCannotBeWhatItMade) {
  // mov dword [rip+d], imm32; call rel32; ret: heads of 2 + 1 + 1 bytes, then 4 + 4 + 4.
  const Bytes code = hex("c7 05 00 10 00 00 01 00 00 00 e8 00 00 00 00 c3");
  Bytes b = code;
  // The opcode bytes c7 05, e8 and c3 move to the front, followed by the displacement, the
  // immediate and the call's field in code order. The returned 4 is the boundary that join_streams
  // needs to find both parts again.
  const std::uint32_t heads = split_streams(b);
  EXPECT_EQ(heads, 4u);
  EXPECT_EQ(b, hex("c7 05 e8 c3 00 10 00 00 01 00 00 00 00 00 00 00"));
  // 17 lies past the 16 bytes, 16 calls everything a head and leaves no bytes for the fields, and
  // 1 cuts the first instruction after c7, before its ModRM byte.
  for (const std::uint32_t wrong : {static_cast<std::uint32_t>(b.size() + 1), static_cast<std::uint32_t>(b.size()), 1u}) {
    SCOPED_TRACE(wrong);
    // Joining works in place, so each attempt gets its own copy and `b` stays intact for the right
    // length below.
    Bytes again = b;
    EXPECT_FALSE(join_streams(again, wrong));
  }
  ASSERT_TRUE(join_streams(b, heads));
  EXPECT_EQ(b, code);
}

// The fields of `code` (at `address`, with `segments` and `labels`) after encoding.
std::vector<Bytes> encoded_fields(Bytes code, std::uint64_t address, const std::vector<AddressSegment>& segments,
                                  const std::vector<std::uint32_t>& labels = {}) {
  // Instruction boundaries are taken from this plain copy, since the encoded fields no longer hold
  // real displacements. Encoding keeps the layout, so a position found in the plain code also
  // holds the matching field in the encoded code.
  const Bytes plain = code;
  encode_fields(code, CodeSite{address, segments, labels});
  std::vector<Bytes> fields;
  for (std::size_t at = 0; at < plain.size();) {
    const Instruction ins = decode_instruction(plain.data() + at, plain.size() - at);
    if (ins.kind != FieldKind::none) {
      fields.emplace_back(code.begin() + static_cast<std::ptrdiff_t>(at + ins.field_at),
                          code.begin() + static_cast<std::ptrdiff_t>(at + ins.field_at + ins.field_size));
    }
    at += ins.length;
  }
  return fields;
}

Bytes operator+(Bytes a, const Bytes& b) {
  // `a` is taken by value, so that chains such as nop7 + hex(...) + rel32(...) build on the
  // temporary and leave the named operands unchanged.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes rel32(std::int64_t value) {
  Bytes out(4);
  // The cast to unsigned comes before the shift, so a negative distance gives its two's complement
  // bytes, lowest first: -7 becomes f9 ff ff ff. Bits above the 32nd are dropped.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(static_cast<std::uint64_t>(value) >> (8 * i));
  return out;
}

TEST(DeltaCodeFilter, KeepsFieldsThatNameTheSameThingWhenCodeMoves) {
  const std::uint64_t at = 0x1000;
  // This 7-byte nop has a ModRM operand but no field of its own, so it moves the call on while the
  // call's field remains the first one found.
  const Bytes nop7 = hex("0f 1f 80 00 00 00 00");
  struct Case {
    const char* what;
    Bytes before, after;
    std::vector<AddressSegment> segments_before, segments_after;
    std::vector<std::uint32_t> labels_before = {}, labels_after = {};
  };
  const std::vector<AddressSegment> text_only = {{0x1000, 0x2000}};
  // Each row holds different raw bytes that must encode to the same first field. The call to
  // 0x1800 has the distance 0x7fb before and 0x7f4 after. The data operand's distance goes from
  // 0x2009 to 0x3009, but both name byte 0x10 of the second segment. The short jump covers 3
  // bytes, then 6, and both times three instructions. The labelled function is at the same index
  // in both label lists.
  const std::vector<Case> cases = {
      // The same function at 0x1800, called from a place 7 bytes later.
      {"a call to a function that stayed", hex("e8") + rel32(0x1800 - (at + 5)),
       nop7 + hex("e8") + rel32(0x1800 - (at + 7 + 5)), text_only, text_only},
      // The data segment moved on by a page as the code before it grew; the operand names
      // the same byte of it.
      {"a RIP-relative operand naming data that moved with its segment", hex("48 8d 05") + rel32(0x3010 - (at + 7)),
       hex("48 8d 05") + rel32(0x4010 - (at + 7)), {{0x1000, 0x2000}, {0x3000, 0x100}},
       {{0x1000, 0x3000}, {0x4000, 0x100}}},
      // Three instructions jumped over, of other lengths after the rebuild.
      {"a short jump over as many instructions of other lengths", hex("eb 03 90 90 90 c3"),
       hex("eb 06 48 89 c0 90 66 90 c3"), text_only, text_only},
      {"a near jump back over as many instructions", hex("90 90 e9") + rel32(-7), hex("48 89 c0 90 e9") + rel32(-9),
       text_only, text_only},
      // The function at 0x1800 moved to 0x1840 as every function grew; both its starts are the
      // same label.
      {"a call to a function that moved, by its label", hex("e8") + rel32(0x1800 - (at + 5)),
       hex("e8") + rel32(0x1840 - (at + 5)), text_only, text_only, {0x1200, 0x1800}, {0x1210, 0x1840}},
      {"the address of a function that moved, by its label", hex("48 8d 05") + rel32(0x1800 - (at + 7)),
       hex("48 8d 05") + rel32(0x1840 - (at + 7)), text_only, text_only, {0x1800}, {0x1840}},
      // A conditional jump past a call: one instruction more before the call after the rebuild,
      // the same branch and the same place after it.
      {"a jump to after a call, with more instructions before it", hex("74 08 48 89 c0 e8") + rel32(0) + hex("c3"),
       hex("74 0b 48 89 c0 48 89 c3 e8") + rel32(0) + hex("c3"), text_only, text_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = encoded_fields(c.before, at, c.segments_before, c.labels_before);
    const auto after = encoded_fields(c.after, at, c.segments_after, c.labels_after);
    // `before[0]` needs at least one field. The equal counts also show that both versions were
    // split into matching instructions.
    ASSERT_GE(before.size(), 1u);
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(before[0], after[0]);
  }
}

TEST(DeltaCodeFilter, TakesOnlyAddressSegmentsItCanPlace) {
  // The rows around each bound come in pairs, one value on it and one past it: the largest size
  // and one more, an end at exactly 2^32 and one byte beyond. The overlapping row ends at 0x2001
  // where the next segment starts at 0x2000.
  const std::uint64_t most = max_address_segment_size;
  const struct {
    const char* what;
    std::vector<AddressSegment> segments;
    bool valid;
  } cases[] = {
      {"none", {}, true},
      {"a shared library's", {{0, 0x10718}, {0x11000, 0x192cbd}, {0x1a4000, 0x476cc}, {0x1ec410, 0x4060}}, true},
      {"one of the largest size", {{0x400000, most}}, true},
      {"one larger", {{0x400000, most + 1}}, false},
      {"one ending at 2^32", {{(std::uint64_t{1} << 32) - 0x1000, 0x1000}}, true},
      {"one reaching past 2^32", {{(std::uint64_t{1} << 32) - 0x1000, 0x1001}}, false},
      {"an empty one", {{0x1000, 0}}, false},
      {"out of order", {{0x3000, 0x1000}, {0x1000, 0x1000}}, false},
      {"overlapping", {{0x1000, 0x1001}, {0x2000, 0x1000}}, false},
      {"sixteen", std::vector<AddressSegment>(16, AddressSegment{0, 0}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<AddressSegment> segments = c.segments;
    // The row's entries are empty and would be refused for that alone. They are replaced by
    // sixteen touching segments of 0x1000 bytes, valid by themselves, so that only their number
    // can be the reason.
    if (segments.size() == 16) {
      for (std::size_t i = 0; i < 16; ++i) segments[i] = {i * 0x1000, 0x1000};
    }
    EXPECT_EQ(valid_address_segments(segments), c.valid);
  }
}

// ---- Unwind and address tables ---------------------------------------------------------------

Bytes u32s(std::initializer_list<std::int64_t> values) {
  Bytes out;
  for (const std::int64_t v : values) out = out + rel32(v);
  return out;
}

// The tables of a program whose functions at 0x1000, 0x1100 and 0x1300 moved to 0x1000, 0x1140
// and 0x1380 as each grew, and whose tables moved with them (what they list after their first
// entry at the same distances).
TEST(DeltaTableFilters, WriteTheEntriesOfMovedFunctionsAlike) {
  const std::vector<AddressSegment> segments = {{0x1000, 0x4000}, {0x6000, 0x2000}};
  // Entries at the same index name the same function, and the last pair marks where the third one
  // ends. The filters can write a start as its index, which is equal on both sides although the
  // addresses differ.
  const std::vector<std::uint32_t> old_starts = {0x1000, 0x1100, 0x1300, 0x1400}, new_starts = {0x1000, 0x1140, 0x1380, 0x1500};
  using Encode = void (*)(std::span<unsigned char>, const CodeSite&);
  struct Case {
    const char* what;
    Encode encode;
    Bytes before, after;
    std::uint64_t address_before, address_after;
  };
  // A search table at 0x6000 (entries from 0x600c), then 0x6010: starts relative to the
  // header, the FDEs as far apart as before.
  const Bytes search_before = u32s({0x1000 - 0x6000, 0x100, 0x1100 - 0x6000, 0x120, 0x1300 - 0x6000, 0x148});
  // The first start changes from -0x5000 to -0x5010 just because the header moved. The second
  // columns are equal in both, being distances that did not change.
  const Bytes search_after = u32s({0x1000 - 0x6010, 0x100, 0x1140 - 0x6010, 0x120, 0x1380 - 0x6010, 0x148});
  // .eh_frame at 0x6200 (0x6240): a CIE, then an FDE for the second function, its length the
  // distance to the next, and its exception table at 0x7000.
  auto frames = [](std::uint64_t at, std::int64_t start, std::int64_t length, std::int64_t lsda) {
    const Bytes cie = u32s({12, 0, 0x00527a01}) + hex("00 00 00 00");
    // The CIE takes 16 bytes, so the FDE of a table at 0x6200 is at 0x6210. Its fields are
    // relative to their own places: the CIE distance at +4, the function start at +8 and the
    // exception table at +17. Moving the table therefore changes their bytes even when the target
    // stays.
    const std::uint64_t fde = at + cie.size();
    const auto place = static_cast<std::int64_t>(fde);
    return cie + u32s({20, place + 4 - static_cast<std::int64_t>(at), start - (place + 8), length}) + hex("04") +
           u32s({lsda - (place + 17)}) + hex("00 00 00");
  };
  // RELA relocations at 0x6400 (0x6480): places in .data.rel.ro, the addends functions.
  auto relocations = [](std::int64_t place, std::int64_t first, std::int64_t second) {
    // An entry is three 8-byte values, each written here as two halves: the place, the type 8
    // (relative) and the addend. Only the addends differ between the two versions.
    return u32s({place, 0, 8, 0, first, 0}) + u32s({place + 8, 0, 8, 0, second, 0});
  };
  // The addresses are those of the encoded bytes: a search table's entries start 12 bytes into it,
  // so 0x6000 gives 0x600c. The last pointer of the vtable, 0x912345678, lies in no segment and
  // has the same value on both sides.
  const std::vector<Case> cases = {
      {"search table entries", encode_search_table, search_before, search_after, 0x600c, 0x601c},
      {"an FDE and its exception table", encode_frame_table, frames(0x6200, 0x1100, 0x200, 0x7000),
       frames(0x6240, 0x1140, 0x240, 0x7000), 0x6200, 0x6240},
      {"relative relocations of function addresses", encode_relocation_table, relocations(0x6800, 0x1100, 0x1300),
       relocations(0x6800, 0x1140, 0x1380), 0x6400, 0x6480},
      {"a vtable of function addresses", encode_pointer_table, u32s({0x1100, 0, 0x1300, 0, 0x12345678, 0x9}),
       u32s({0x1140, 0, 0x1380, 0, 0x12345678, 0x9}), 0x6800, 0x6880},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes before = c.before, after = c.after;
    c.encode(before, CodeSite{c.address_before, segments, old_starts});
    c.encode(after, CodeSite{c.address_after, segments, new_starts});
    EXPECT_EQ(before, after);
    // Equal results alone would not show that the filter did anything, so the encoded bytes must
    // also differ from the input.
    EXPECT_NE(before, c.before) << "the entries are rewritten";
  }
}

// ---- Where the maker finds programs -----------------------------------------------------------

void put(std::string& s, std::size_t at, std::uint64_t v, int width) {
  // Overwrites `width` bytes, lowest first. The string does not grow, so the range has to lie
  // inside it.
  for (int i = 0; i < width; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// An ELF file for `machine` of `size` bytes: a read-only segment over its first 0x1000 bytes
// and an executable one over the rest, loaded at `base` plus their offsets.
std::string program(std::size_t size, std::uint64_t base = 0, unsigned machine = 62) {
  std::string f = testing::pattern_bytes(size, 9);
  // The ELF header takes 64 bytes and two program headers take 56 each. Clearing them first leaves
  // the fields not set below at zero and not at pattern values.
  std::fill(f.begin(), f.begin() + 64 + 2 * 56, '\0');
  // The literal is split after \x7f because E and F are hexadecimal digits and would otherwise
  // become part of the escape.
  f.replace(0, 7, "\x7f" "ELF\x02\x01\x01");
  put(f, 16, 3, 2);        // shared object
  put(f, 18, machine, 2);
  put(f, 32, 64, 8);       // program headers
  put(f, 54, 56, 2);
  put(f, 56, 2, 2);
  // The flags are 4 for read and 5 for read and execute. `size` has to be more than 0x1000, or the
  // second segment's size would wrap around.
  const std::uint64_t loads[2][3] = {{4, 0, 0x1000}, {5, 0x1000, size - 0x1000}};  // flags, offset, size
  for (int i = 0; i < 2; ++i) {
    const std::size_t at = 64 + i * 56;
    put(f, at, 1, 4);
    put(f, at + 4, loads[i][0], 4);
    put(f, at + 8, loads[i][1], 8);
    put(f, at + 16, base + loads[i][1], 8);
    put(f, at + 32, loads[i][2], 8);
    put(f, at + 40, loads[i][2], 8);
  }
  return f;
}

TEST(DeltaCodeRegions, FindsProgramsInTheFramesThatHoldThem) {
  constexpr std::size_t block = 0x4000;
  const std::string two_and_a_half = program(0xa000);
  // The views point into `file`, so the strings passed in must outlive the frames. Each frame
  // counts as 100 stored bytes: offsets 0, 100 and 200 follow one another, and 300 after 0 leaves
  // a gap.
  auto frames_of = [&](const std::string& file, std::vector<std::pair<std::size_t, std::size_t>> parts) {
    // (offset in the image, length of the content taken from the file in order)
    std::vector<FrameView> frames;
    std::size_t from = 0;
    for (const auto& [offset, length] : parts) {
      frames.push_back({offset, 100, std::string_view(file).substr(from, length)});
      from += length;
    }
    return frames;
  };
  const std::string fragment = std::string(100, 'f') + program(0x1800) + std::string(50, 'g');
  const std::string far = program(0x2000, std::uint64_t{1} << 40);
  struct Expect {
    // `frame` is the index in the list passed to find_code, and `offset` counts in that frame's
    // content, not in the image.
    std::size_t frame;
    std::uint64_t offset, length, address;
  };
  struct Case {
    const char* what;
    std::vector<FrameView> frames;
    std::vector<Expect> pieces;
    std::vector<AddressSegment> segments;
  };
  const std::vector<AddressSegment> loaded = {{0, 0x1000}, {0x1000, 0x9000}};
  // In the first row, code starts after the read-only 0x1000 bytes, so frame 0 gives 0x3000 bytes
  // at 0x1000. Frame 1 continues at 0x4000 and frame 2 at 0x8000, up to the end at 0xa000. In the
  // last row the piece is still reported at its address above 2^32, but its program has an empty
  // segment list.
  const std::vector<Case> cases = {
      {"whole blocks and a last short one, one after another",
       frames_of(two_and_a_half, {{0, block}, {100, block}, {200, 0x2000}}),
       {{0, 0x1000, 0x3000, 0x1000}, {1, 0, block, 0x4000}, {2, 0, 0x2000, 0x8000}}, loaded},
      {"a frame elsewhere in the image ends the program", frames_of(two_and_a_half, {{0, block}, {300, block}}),
       {{0, 0x1000, 0x3000, 0x1000}}, loaded},
      {"a short block ends the program", frames_of(two_and_a_half, {{0, block}, {100, 0x2000}, {200, 0x2000}}),
       {{0, 0x1000, 0x3000, 0x1000}, {1, 0, 0x2000, 0x4000}}, loaded},
      {"a small program packed in a fragment", {{0, 100, fragment}},
       {{0, 100 + 0x1000, 0x800, 0x1000}}, {{0, 0x1000}, {0x1000, 0x800}}},
      {"loaded where the filter cannot place its segments",
       frames_of(far, {{0, 0x2000}}),
       {{0, 0x1000, 0x1000, (std::uint64_t{1} << 40) + 0x1000}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const CodeMap map = find_code(c.frames);
    // The counts are asserted before the loops, which index both lists with the same number.
    ASSERT_EQ(map.pieces.size(), c.pieces.size());
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(map.pieces[i].frame, c.pieces[i].frame);
      EXPECT_EQ(map.pieces[i].offset, c.pieces[i].offset);
      EXPECT_EQ(map.pieces[i].length, c.pieces[i].length);
      EXPECT_EQ(map.pieces[i].address, c.pieces[i].address);
      ASSERT_LT(map.pieces[i].program, map.programs.size());
      const auto& segments = map.programs[map.pieces[i].program];
      ASSERT_EQ(segments.size(), c.segments.size());
      for (std::size_t s = 0; s < segments.size(); ++s) {
        EXPECT_EQ(segments[s].start, c.segments[s].start);
        EXPECT_EQ(segments[s].size, c.segments[s].size);
      }
    }
  }
  // Not a program for this machine (aarch64), or no program at all.
  const std::string other = program(0x2000, 0, 183), none = testing::pattern_bytes(0x2000, 3);
  EXPECT_TRUE(find_code({{0, 100, other}}).pieces.empty());
  EXPECT_TRUE(find_code({{0, 100, none}}).pieces.empty());
}

TEST(DeltaCodeRegions, FindsTheCodeAndTablesOfACompiledLibrary) {
  const std::string file = testing::read_file(system_library);
  const auto hdr = system_section(".eh_frame_hdr"), frames = system_section(".eh_frame");
  const auto relocations = system_section(".rela.dyn");
  if (file.empty() || !hdr || !frames || !relocations) GTEST_SKIP() << "no libzstd.so.1 or objdump here";
  const CodeMap map = find_code({{0, file.size(), file}});
  ASSERT_EQ(map.programs.size(), 1u);
  std::uint32_t count = 0;
  // The header has four bytes of encodings and a 4-byte pointer before the count, so the count is
  // at 8 and the entries start at 12. memcpy reads it without needing the bytes to be aligned.
  std::memcpy(&count, hdr->bytes.data() + 8, 4);
  EXPECT_EQ(map.starts[0].size(), count) << "every function the search table lists is a label";
  EXPECT_TRUE(valid_labels(map.starts[0]));
  // Returns the first piece of the form, or null when there is none. The pointer refers into `map`
  // and stays valid because the map is not changed.
  auto piece = [&](RegionForm form) -> const CodePiece* {
    for (const CodePiece& p : map.pieces) {
      if (p.form == form) return &p;
    }
    return nullptr;
  };
  // A search table piece leaves out the 12-byte header and has 8 bytes an entry, a function start
  // and its frame entry. The other two pieces begin where their sections do.
  for (const auto& [form, offset, length] :
       {std::tuple{RegionForm::search_table, hdr->offset + 12, std::uint64_t{count} * 8},
        std::tuple{RegionForm::frame_table, frames->offset, std::uint64_t{frames->bytes.size()}},
        std::tuple{RegionForm::relocation_table, relocations->offset, std::uint64_t{relocations->bytes.size()}}}) {
    SCOPED_TRACE(static_cast<int>(form));
    const CodePiece* p = piece(form);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->offset, offset);
    // .eh_frame up to its terminator, which objdump counts in
    EXPECT_TRUE(p->length == length || (form == RegionForm::frame_table && p->length + 4 == length)) << p->length;
  }
  EXPECT_NE(piece(RegionForm::code), nullptr);
  EXPECT_NE(piece(RegionForm::pointer_table), nullptr);
}

TEST(DeltaCodeRegions, PairsTheStartsOfFunctionsThatStayed) {
  struct Case {
    const char* what;
    std::vector<std::uint32_t> before, after;
    std::vector<std::uint32_t> paired_before, paired_after;
  };
  // With equal counts, the starts are paired by position even though the distances changed. With
  // one added, 0x100 and 0x200 pair from the front, 0x300 with 0x380 and 0x400 with 0x480 from the
  // back, and the new 0x280 has no partner. Both results have the same length in each row.
  const std::vector<Case> cases = {
      {"every function grew: pairwise in order", {0x100, 0x200, 0x300}, {0x100, 0x210, 0x330}, {0x100, 0x200, 0x300},
       {0x100, 0x210, 0x330}},
      {"one function added in the middle: those before and after it", {0x100, 0x200, 0x300, 0x400},
       {0x100, 0x200, 0x280, 0x380, 0x480}, {0x100, 0x200, 0x300, 0x400}, {0x100, 0x200, 0x380, 0x480}},
      {"one removed at the end", {0x100, 0x200, 0x300}, {0x100, 0x200}, {0x100, 0x200}, {0x100, 0x200}},
      {"none before", {}, {0x100}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint32_t> before, after;
    pair_starts(c.before, c.after, before, after);
    EXPECT_EQ(before, c.paired_before);
    EXPECT_EQ(after, c.paired_after);
  }
}

}  // namespace
}  // namespace ormi::updates::delta
