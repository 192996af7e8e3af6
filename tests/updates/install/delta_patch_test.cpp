// Release patches between real squashfs images (mksquashfs, as the AppImage build packs
// them): what the maker finds, what the shell rebuilds, and every patch it refuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>

#include <zstd.h>

#include "install/support.hpp"
#include "updates/delta_format.hpp"
#include "updates/delta_maker.hpp"
#include "updates/delta_patch.hpp"
#include "platform/core/os_error.hpp"
#include "platform/core/unique_fd.hpp"

namespace ormi::updates {
namespace {

using namespace ormi::updates::testing;

constexpr std::size_t kib = 1024, mib = kib * kib;
// Sizes up to 2 GiB and a window of up to 2^31 bytes, so that rows using these limits fail for
// their own reason. The refused 3 GiB sizes lie just beyond them.
const PatchLimits generous{std::size_t{2} << 30, 31};

// Text that compresses as program code does: numbered lines of a few recurring words.
std::string text_lines(std::size_t size, std::uint32_t seed) {
  static const char* const words[] = {"entry", "value", "render", "window", "update", "signal", "buffer", "page"};
  std::string out;
  // The words follow from the seed alone, so the same size and seed give the same text in each
  // image built from them. The added 7 keeps seed 0 from starting the xorshift below at zero, a
  // state it could not leave.
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t line = 0; out.size() < size; ++line) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    // Each line begins with its own number, so lines differ although their words recur, and blocks
    // compress without being copies of one another.
    out += std::to_string(line) + " " + words[x % 8] + " " + words[(x >> 3) % 8] + " = " + std::to_string(x % 9973) + "\n";
  }
  // The loop stops at the first line that reaches the size, and the excess of that line is cut off
  // here.
  out.resize(size);
  return out;
}

// A zstd frame written by hand: magic, a single-segment header declaring `declared` bytes
// (8-byte field), and one last raw block holding `content`.
std::string handmade_frame(std::uint64_t declared, std::string_view content) {
  // `declared` and the real length of `content` are independent, which is how the refusal tests
  // build frames that claim more than they hold or hold more than they claim.
  std::string f("\x28\xb5\x2f\xfd", 4);
  f += static_cast<char>(0xE0);  // 8-byte content size, single segment, no checksum, no dictionary id
  for (int i = 0; i < 8; ++i) f += static_cast<char>((declared >> (8 * i)) & 0xff);
  // The lowest bit marks the last block, the next two hold the type, 0 for raw, and the size sits
  // above them. Five bytes of content give 5 * 8 + 1 = 41.
  const std::uint32_t block = (static_cast<std::uint32_t>(content.size()) << 3) | 1u;  // raw, last
  for (int i = 0; i < 3; ++i) f += static_cast<char>((block >> (8 * i)) & 0xff);
  f += content;
  return f;
}

struct Tree {
  std::vector<std::pair<std::string, std::string>> files;  // relative path, content
};

// An AppImage-like file: a stand-in runtime followed by the squashfs image of `tree`, packed
// with the AppImage build's settings and `compression` (e.g. {"zstd", "-Xcompression-level", "15"}).
std::string appimage_of(const Tree& tree, const std::vector<std::string>& compression) {
  ScratchDir dir;
  for (const auto& [name, content] : tree.files) {
    fs::create_directories((dir / "root" / name).parent_path());
    write_file(dir / "root" / name, content);
  }
  std::vector<std::string> argv{"mksquashfs", (dir / "root").string(), (dir / "image").string(), "-comp"};
  argv.insert(argv.end(), compression.begin(), compression.end());
  // The fixed times and ownership make the image depend on the tree and the compression alone.
  // Otherwise the moment of packing would add differences that the size bounds of the patches do
  // not allow for.
  argv.insert(argv.end(), {"-b", "131072", "-noappend", "-all-root", "-no-xattrs", "-all-time", "0", "-mkfs-time", "0",
                           "-quiet", "-no-progress"});
  EXPECT_EQ(run_program(argv), 0);
  // The 48 KiB before the image come from one fixed seed, so they are equal in each file built
  // here, and the image starts at offset 49152.
  return pattern_bytes(48 * kib, 42) + read_file(dir / "image");
}

// The AppImage build's zstd level.
const std::vector<std::string> zstd_release{"zstd", "-Xcompression-level", "3"};

// A real x86-64 program of the machine (the libzstd the shell uses), as a release bundles one.
std::string system_program() {
  // The first path that gives any bytes is used. With none, the failure is recorded at once and an
  // empty string returned, so the cause appears ahead of the checks that depend on the program.
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/libzstd.so.1", "/lib/x86_64-linux-gnu/libzstd.so.1"}) {
    std::string bytes = read_file(path);
    if (!bytes.empty()) return bytes;
  }
  ADD_FAILURE() << "no libzstd.so.1 to pack";
  return {};
}

Tree release_tree() {
  // The library comes first because one_line_changed edits files[0]. Its 3 MiB are 24 blocks of
  // the 131072 bytes that the images are packed with.
  return Tree{{{"usr/lib/libshell.so", text_lines(3 * mib, 1)},
               {"usr/bin/shell", text_lines(200 * kib, 2)},
               {"usr/share/icon.png", pattern_bytes(40 * kib, 3)},
               {"usr/share/notes.txt", text_lines(10 * kib, 4)}}};
}

// The tree with one line inserted in the middle of its largest file.
Tree one_line_changed() {
  Tree t = release_tree();
  std::string& lib = t.files[0].second;
  // Two fifths of 3 MiB is byte 1258291, inside the tenth block. The nine blocks before it keep
  // their content, and the later ones shift by the 27 bytes of the new line, so copied and
  // recompressed blocks both occur.
  lib.insert(lib.size() * 2 / 5, "a line of the next release\n");
  return t;
}

std::string make(std::string_view from, std::string_view to, delta::MakeReport* report = nullptr,
                 delta::MakeOptions options = {}) {
  auto patch = delta::make_patch(from, to, options, report);
  EXPECT_TRUE(patch) << patch.message();
  // A failed patch becomes an empty string after the failure is recorded, so that callers have a
  // string to go on with and need no check of their own.
  return patch ? *patch : std::string();
}

TEST(DeltaPatch, RebuildsRealImagesFromTheirChangedContent) {
  struct Case {
    const char* name;
    std::string from, to;
    delta::MakeOptions options;
    // A fraction of the new file's size, to which the check adds 200 bytes for the parts of a
    // patch that do not shrink with the file. For the 307201-byte plain file and 0.01 that allows
    // 3272 bytes.
    double at_most;  // patch size per byte of the new file
    std::function<void(const delta::MakeReport&)> check;
  };
  const std::string old_image = appimage_of(release_tree(), zstd_release), plain = pattern_bytes(300 * kib, 5);
  // Both images are packed at level 9, one level for two rows: the row that gives level 15 cannot
  // reproduce the frames, while the row that gives none has to find a level that does.
  const std::string other_level_old = appimage_of(release_tree(), {"zstd", "-Xcompression-level", "9"});
  const std::string other_level_new = appimage_of(one_line_changed(), {"zstd", "-Xcompression-level", "9"});
  Tree added = release_tree();
  added.files.push_back({"usr/share/added.txt", text_lines(20 * kib, 9)});
  // A program bundled in both, whose code changes in its middle.
  Tree with_program = release_tree(), program_changed = release_tree();
  const std::string program = system_program();
  with_program.files.push_back({"usr/lib/libbundled.so", program});
  std::string changed = program;
  // The 64 bytes are overwritten and not inserted, so the program keeps its length and the code
  // around the change stays at its addresses.
  for (std::size_t i = changed.size() / 3; i < changed.size() / 3 + 64; ++i) changed[i] = static_cast<char>(0x90);
  program_changed.files.push_back({"usr/lib/libbundled.so", changed});
  const std::vector<Case> cases = {
      {"one line inserted into the largest file", old_image, appimage_of(one_line_changed(), zstd_release), {}, 0.05,
       [](const delta::MakeReport& r) {
         // Copied bytes come straight from the base, and recompressed frames from content that
         // moved. A count of zero raw frames means that none had to be carried in its compressed
         // form.
         EXPECT_GT(r.copied, 0u) << "the blocks before the change are copied";
         EXPECT_GT(r.recompressed, 0u) << "the blocks after it are compressed again";
         EXPECT_EQ(r.frames_kept_raw, 0u);
       }},
      {"a file added", old_image, appimage_of(added, zstd_release), {}, 0.05, nullptr},
      {"the same image", old_image, old_image, {}, 0.001,
       [](const delta::MakeReport& r) { EXPECT_LT(r.payload, 1024u) << "only short runs between frames"; }},
      {"gzip blocks: no zstd frames, a plain patch", appimage_of(release_tree(), {"gzip"}),
       appimage_of(one_line_changed(), {"gzip"}), {}, 0.9,
       [](const delta::MakeReport& r) { EXPECT_EQ(r.recompressed, 0u); }},
      {"frames of another level than the one given stay raw", other_level_old, other_level_new, {.level = 15}, 0.9,
       [](const delta::MakeReport& r) {
         // With the wrong level no frame comes out again byte for byte, so the frames travel as
         // they are. The bound for this row is 0.9 of the file, against 0.05 when the level is
         // found.
         EXPECT_EQ(r.recompressed, 0u);
         EXPECT_GT(r.frames_kept_raw, 0u);
       }},
      {"frames of any level are found to reproduce at it", other_level_old, other_level_new, {}, 0.05,
       [](const delta::MakeReport& r) {
         EXPECT_GT(r.recompressed, 0u);
         EXPECT_EQ(r.frames_kept_raw, 0u);
       }},
      {"files of no image at all, a byte inserted", plain, plain.substr(0, 100 * kib) + "x" + plain.substr(100 * kib), {},
       0.01, nullptr},
      {"a bundled program changed: its code is filtered in both streams", appimage_of(with_program, zstd_release),
       appimage_of(program_changed, zstd_release), {}, 0.05,
       [&](const delta::MakeReport& r) {
         EXPECT_GT(r.code, 0u) << "the program's code is found";
         // The code count covers both streams, the reference from the old file and the payload for
         // the new one, so their sum is its upper bound.
         EXPECT_LE(r.code, r.reference + r.payload);
       }},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    // Each case runs with both payload codings, and the parsed header must name the one asked for,
    // so a maker that ignored the choice would not pass.
    for (const auto coding : {delta::PayloadCoding::zstd, delta::PayloadCoding::lzma2}) {
      SCOPED_TRACE(std::string(c.name) + (coding == delta::PayloadCoding::zstd ? ", zstd payload" : ", LZMA2 payload"));
      delta::MakeReport report;
      delta::MakeOptions options = c.options;
      options.coding = coding;
      const std::string patch = make(c.from, c.to, &report, options);
      EXPECT_EQ(delta::parse(patch, {std::size_t{1} << 30})->coding, coding);
      EXPECT_LE(static_cast<double>(patch.size()), c.at_most * static_cast<double>(c.to.size()) + 200)
          << patch.size() << " bytes for " << c.to.size();
      // Rows without anything particular to check have a null function here, which must not be
      // called.
      if (c.check) c.check(report);
      auto rebuilt = apply_patch(BaseFile::in_memory(c.from), patch, generous);
      ASSERT_TRUE(rebuilt) << rebuilt.message();
      EXPECT_TRUE(*rebuilt == c.to);
      // The same from the file itself, read where it lies.
      write_file(dir / "base", c.from);
      // The limit is exactly the file's size, which has to be accepted. The same patch is then
      // applied with the base read from disk and must give the same bytes as from memory.
      auto base = BaseFile::open(dir / "base", c.from.size());
      ASSERT_TRUE(base) << base.message();
      rebuilt = apply_patch(*base, patch, generous);
      ASSERT_TRUE(rebuilt) << rebuilt.message();
      EXPECT_TRUE(*rebuilt == c.to);
    }
  }
  // Without a choice the smaller coding is taken.
  const std::string one_line = appimage_of(one_line_changed(), zstd_release);
  const std::string by_choice = make(old_image, one_line);
  for (const auto coding : {delta::PayloadCoding::zstd, delta::PayloadCoding::lzma2}) {
    // The default is compared with each coding in turn: not being larger than either means it is
    // as small as the smaller one.
    EXPECT_LE(by_choice.size(), make(old_image, one_line, nullptr, {.coding = coding}).size());
  }
}

// Offsets in a patch's header (see delta_format.hpp).
constexpr std::size_t at_output_size = 52, at_reference_size = 60, at_coding = 84, at_dictionary = 88,
                      at_segment_count = 96, at_label_tables = 108, at_label_bytes = 112, at_tables_frame = 116;

// Writes `width` bytes, lowest first, over a copy of the patch. A width of 4 is needed for the
// 32-bit fields, as 8 bytes would run into the field after them.
std::string with_u64(std::string bytes, std::size_t at, std::uint64_t value, int width = 8) {
  for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
  return bytes;
}

TEST(DeltaPatch, RefusesEveryPatchItCannotRebuildSafely) {
  const std::string old_image = appimage_of(release_tree(), zstd_release);
  const std::string new_image = appimage_of(one_line_changed(), zstd_release);
  // The coding is fixed for both patches because rows below change coding-specific fields, such as
  // the dictionary, and expect a message that depends on the coding.
  const std::string good = make(old_image, new_image, nullptr, {.coding = delta::PayloadCoding::zstd});
  const std::string good_lzma = make(old_image, new_image, nullptr, {.coding = delta::PayloadCoding::lzma2});
  auto parsed_lzma = delta::parse(good_lzma, {std::size_t{2} << 30});
  ASSERT_TRUE(parsed_lzma) << parsed_lzma.message();
  const std::uint64_t lzma_dictionary = parsed_lzma->dictionary;
  std::string corrupt_lzma = good_lzma;
  // The payload frame is the last part of a patch, so going back half its length from the end
  // lands inside it. One flipped bit there leaves the header and tables readable.
  corrupt_lzma[good_lzma.size() - parsed_lzma->payload_frame.size() / 2] ^= 0x20;
  auto lzma_edited = [&](const std::function<void(delta::Patch&)>& edit) {
    delta::Patch p = *parsed_lzma;
    edit(p);
    return delta::serialize(p);
  };
  auto parsed = delta::parse(good, {std::size_t{2} << 30});
  ASSERT_TRUE(parsed) << parsed.message();
  std::uint64_t tables_frame_length = 0;
  // The length of the tables frame is put together from its lowest byte up. The cast to unsigned
  // char stops bytes of 0x80 and above from being sign-extended over the rest.
  for (int i = 0; i < 8; ++i) tables_frame_length |= std::uint64_t{static_cast<unsigned char>(good[at_tables_frame + i])} << (8 * i);
  // The good patch with one change to its tables.
  auto edited = [&](const std::function<void(delta::Patch&)>& edit) {
    // Two ways to damage a patch: with_u64 changes header bytes and leaves the rest, while this
    // edits the parsed form and serializes it again. Here the header and the tables frame agree
    // with the edit, so the refusal comes from the rule under test and not from a length mismatch.
    delta::Patch p = *parsed;
    edit(p);
    return delta::serialize(p);
  };
  // Returns a reference into the patch being edited, so the caller's change reaches the serialized
  // form. With no segment of the kind, a failure is recorded and the first segment is returned,
  // only to have something to refer to.
  auto first = [&](delta::Patch& p, delta::SegmentKind kind) -> delta::Segment& {
    for (auto& s : p.segments) {
      if (s.kind == kind) return s;
    }
    ADD_FAILURE() << "no segment of that kind";
    return p.segments.front();
  };
  // Rows below edit reference.front(), which needs at least one piece.
  ASSERT_GT(parsed->reference.size(), 0u);
  std::string corrupt_payload = good;
  corrupt_payload[good.size() - parsed->payload_frame.size() / 2] ^= 0x20;
  // A base file whose only frame declares 2 MiB, and a patch that refers to it.
  const std::string bomb_base = "head" + handmade_frame(2 * mib, std::string(1000, 'b'));
  auto base_bomb = [&](delta::Patch& p) {
    // The size and hash of the new base are set so that the patch is accepted for it. One raw
    // segment then covers the whole output, which leaves the frame's declared size as the thing to
    // refuse: 2 MiB for 1000 bytes of content.
    p.base_size = bomb_base.size();
    auto hash = base_hash(BaseFile::in_memory(bomb_base));
    std::copy(hash->begin(), hash->end(), p.base_hash.begin());
    p.reference = {{delta::PieceKind::zstd, 4, bomb_base.size() - 4}};
    p.reference_size = 4 * mib;
    p.code.clear();
    p.segments = {{delta::SegmentKind::raw, 0, p.output_size, p.output_size}};
    p.payload_size = p.output_size;
  };

  struct Case {
    const char* name;
    std::string patch;
    std::string base;
    PatchLimits limits;
    std::optional<std::string> message;  // none: any failure
  };
  std::string other_base = old_image;
  // One bit differs and the size is the same, so only the hash can tell the two files apart. The
  // row with an added byte covers the size.
  other_base[other_base.size() / 2] ^= 1;
  const std::string limit_text = "more than the limit of 2147483648";
  const std::vector<Case> cases = {
      {"empty", "", old_image, generous, "the patch is truncated"},
      {"cut in its header", good.substr(0, 40), old_image, generous, "the patch is truncated"},
      {"cut in its header, after the version", good.substr(0, 90), old_image, generous, "the patch is truncated"},
      {"cut in its tables", good.substr(0, 120), old_image, generous, "the patch is truncated"},
      {"a tables frame that reaches past the patch", with_u64(good, at_tables_frame, good.size()), old_image, generous,
       "the patch is truncated"},
      {"a tables frame of the wrong length", with_u64(good, at_tables_frame, tables_frame_length - 1), old_image,
       generous, "the patch's tables are not one zstd frame of their size"},
      {"cut in its payload", good.substr(0, good.size() - 10), old_image, generous,
       "the patch's payload is not one complete zstd frame"},
      {"a plain zstd frame", handmade_frame(5, "hello"), old_image, generous, "the patch is not an ORMI delta"},
      {"an earlier format version", with_u64(good, 8, 2, 4), old_image, generous, "the patch has format version 2, not 3"},
      {"a later format version", with_u64(good, 8, 4, 4), old_image, generous, "the patch has format version 4, not 3"},
      {"a later format version, the rest unreadable", with_u64(std::string("ORMIDLTA....."), 8, 4, 4), old_image,
       generous, "the patch has format version 4, not 3"},
      {"another base of the same size", good, other_base, generous, "the patch is for another file than the one installed"},
      {"another base size", good, old_image + "x", generous, "the patch is for another file than the one installed"},
      {"declares a 3 GiB file", with_u64(good, at_output_size, std::uint64_t{3} << 30), old_image, generous,
       "the patch rebuilds 3221225472 bytes, " + limit_text},
      {"declares a 3 GiB reference", with_u64(good, at_reference_size, std::uint64_t{3} << 30), old_image, generous,
       "the patch refers to 3221225472 bytes, " + limit_text},
      {"declares more than a smaller limit", good, old_image, PatchLimits{new_image.size() - 1, 31},
       "the patch rebuilds " + std::to_string(new_image.size()) + " bytes, more than the limit of " +
           std::to_string(new_image.size() - 1)},
      {"too many segments", with_u64(good, at_segment_count, delta::max_segments + 1, 4), old_image, generous,
       "the patch has " + std::to_string(parsed->reference.size()) + " reference pieces and " +
           std::to_string(delta::max_segments + 1) + " segments, more than " + std::to_string(delta::max_segments)},
      {"more segments than its tables hold", with_u64(good, at_segment_count, delta::max_segments, 4), old_image,
       generous, "the patch's tables are not one zstd frame of their size"},
      {"a copy beyond the base", edited([&](delta::Patch& p) {
         // Starting at the base's last byte, any copy of more than one byte reaches past its end.
         first(p, delta::SegmentKind::copy).offset = old_image.size() - 1;
       }), old_image, generous, "a copy segment lies outside the base file"},
      {"a copy of 2^64-1 bytes", edited([&](delta::Patch& p) {
         // Offset plus length would wrap around 2^64 for a copy that does not start at 0 and look
         // like a small end, so the check has to hold without forming that sum.
         first(p, delta::SegmentKind::copy).length = ~std::uint64_t{0};
       }), old_image, generous, "a copy segment lies outside the base file"},
      {"segments that rebuild more than declared", edited([&](delta::Patch& p) {
         first(p, delta::SegmentKind::copy).length += 1;
       }), old_image, generous, "the segments rebuild more than the patch declares"},
      {"segments that rebuild less than declared", edited([&](delta::Patch& p) { p.output_size += 1; }), old_image,
       generous, "the segments rebuild less than the patch declares"},
      {"a zstd segment of 2 MiB", edited([&](delta::Patch& p) {
         // Twice the 1 MiB allowed for one segment's content. It has to be refused from the
         // tables, before anything of that size is compressed.
         first(p, delta::SegmentKind::zstd).content = 2 * mib;
       }), old_image, generous, "a zstd segment is larger than 1048576 bytes"},
      {"an unknown zstd level", edited([&](delta::Patch& p) { p.level = 99; }), old_image, generous,
       "the patch names the unknown zstd level 99"},
      {"zstd segments without a level", edited([&](delta::Patch& p) { p.level = 0; }), old_image, generous,
       "the patch has zstd segments but no zstd level"},
      {"made with another libzstd", edited([&](delta::Patch& p) { p.zstd_version = ZSTD_versionNumber() + 1; }), old_image,
       generous, "the patch was made with libzstd " + delta::zstd_version_text(ZSTD_versionNumber() + 1) + ", not " +
                     ZSTD_versionString()},
      {"a frame that does not come out again as recorded", edited([&](delta::Patch& p) { p.level = 9; }), old_image,
       generous, "a recompressed frame does not come out as recorded (another libzstd than the release's?)"},
      {"a code region in an unknown stream", edited([&](delta::Patch& p) {
         p.code = {{static_cast<delta::Stream>(2), 0, 16, 0, 0, 0}};
       }), old_image, generous, "the patch has a code region in an unknown stream"},
      {"a code region beyond its stream", edited([&](delta::Patch& p) {
         // Eight bytes remain in the stream for a region of 16.
         p.code = {{delta::Stream::payload, p.payload_size - 8, 16, 0, 0, 0}};
       }), old_image, generous, "a code region lies outside its stream or before the one ahead of it"},
      {"a code region of 2^64-1 bytes", edited([&](delta::Patch& p) {
         // 8 + (2^64 - 1) wraps to 7, which a check of the plain sum would take for a region
         // inside the stream.
         p.code = {{delta::Stream::reference, 8, ~std::uint64_t{0}, 0, 0, 0}};
       }), old_image, generous, "a code region lies outside its stream or before the one ahead of it"},
      {"a code region larger than a region may be", edited([&](delta::Patch& p) {
         p.code = {{delta::Stream::reference, 0, delta::max_code_region + 1, 0, 0, 0}};
       }), old_image, generous, "a code region lies outside its stream or before the one ahead of it"},
      {"code regions out of order", edited([&](delta::Patch& p) {
         // Regions go in stream order without overlap. The second starts at 90, while the first
         // covers 100 to 115.
         p.code = {{delta::Stream::payload, 100, 16, 0, 0, 0}, {delta::Stream::payload, 90, 16, 0, 0, 0}};
       }), old_image, generous, "a code region lies outside its stream or before the one ahead of it"},
      {"a code region naming segments beyond the table", edited([&](delta::Patch& p) {
         // The region asks for one segment starting at index 1, and the table has only index 0.
         p.address_segments = {{0x1000, 0x1000}};
         p.code = {{delta::Stream::payload, 0, 16, 0, 1, 1}};
       }), old_image, generous, "a code region names invalid address segments"},
      {"a code region naming overlapping segments", edited([&](delta::Patch& p) {
         // The first segment ends at 0x2000, past the start of the second at 0x1800. The table by
         // itself is accepted, and the rule applies to what a region names.
         p.address_segments = {{0x1000, 0x1000}, {0x1800, 0x1000}};
         p.code = {{delta::Stream::payload, 0, 16, 0, 0, 2}};
       }), old_image, generous, "a code region names invalid address segments"},
      {"a code region naming a segment past 2^32", edited([&](delta::Patch& p) {
         // 0xffff0000 + 0x20000 is 0x100010000, beyond 2^32.
         p.address_segments = {{0xffff0000, 0x20000}};
         p.code = {{delta::Stream::payload, 0, 16, 0, 0, 1}};
       }), old_image, generous, "a code region names invalid address segments"},
      {"too many label tables", with_u64(good, at_label_tables, delta::max_label_tables + 1, 4), old_image, generous,
       "the patch has " + std::to_string(delta::max_label_tables + 1) + " label tables in 0 bytes, more than " +
           std::to_string(delta::max_label_tables) + " in " + std::to_string(delta::max_label_bytes)},
      {"too many label bytes", with_u64(good, at_label_bytes, delta::max_label_bytes + 1, 4), old_image, generous,
       "the patch has 0 label tables in " + std::to_string(delta::max_label_bytes + 1) + " bytes, more than " +
           std::to_string(delta::max_label_tables) + " in " + std::to_string(delta::max_label_bytes)},
      {"more label bytes than its tables hold", with_u64(good, at_label_bytes, 1000, 4), old_image, generous,
       "the patch's tables are not one zstd frame of their size"},
      {"label bytes that hold no table", with_u64(edited([&](delta::Patch& p) { p.labels = {{{1}, {1}}}; }),
                                                 at_label_tables, 0, 4),
       old_image, generous, "the patch's label tables are malformed"},
      {"a code region naming a label table it does not have", edited([&](delta::Patch& p) {
         // The region names label table 0, but these images bundle no program and the patch has no
         // label tables.
         p.code = {{delta::Stream::payload, 0, 16, 0, 0, 0, 0, 0}};
       }), old_image, generous, "a code region names a label table or a head length it does not have"},
      {"a code region with more head bytes than bytes", edited([&](delta::Patch& p) {
         // 17 head bytes are claimed for a region of 16. Equal to the length passes this check,
         // and the row with 64 of 64 is refused later, when the region is decoded.
         p.code = {{delta::Stream::payload, 0, 16, 0, 0, 0, delta::no_labels, 17}};
       }), old_image, generous, "a code region names a label table or a head length it does not have"},
      {"old labels that do not increase", edited([&](delta::Patch& p) { p.labels = {{{8, 8}, {1, 2}}}; }), old_image,
       generous, "the patch's label tables are malformed"},
      {"new labels that do not increase", edited([&](delta::Patch& p) { p.labels = {{{1, 2}, {9, 5}}}; }), old_image,
       generous, "the patch's label tables are malformed"},
      {"code regions that name more labels together than they may", edited([&](delta::Patch& p) {
         // One table of 2^20 labels is small enough for the patch, but 65 regions naming it count
         // it 65 times: 65 * 1048576 = 68157440. The limit is on that product, as each region
         // costs work for its labels even if it has just 16 bytes.
         std::vector<std::uint32_t> many(std::size_t{1} << 20);
         for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<std::uint32_t>(i);
         p.labels = {{many, many, delta::no_labels, {}}};
         p.code.clear();
         for (std::uint64_t i = 0; i < 65; ++i) p.code.push_back({delta::Stream::payload, 16 * i, 16, 0, 0, 0, 0, 0});
       }), old_image, generous,
       "the patch's code regions name 68157440 labels together, more than " + std::to_string(delta::max_label_work)},
      {"a code region of an unknown form", edited([&](delta::Patch& p) {
         p.code = {{delta::Stream::payload, 0, 16, 0, 0, 0, delta::no_labels, 0, static_cast<delta::RegionForm>(6)}};
       }), old_image, generous, "the patch has a code region of an unknown form"},
      {"labels read from a region of the payload", edited([&](delta::Patch& p) {
         // Labels can be left out of the patch and read from a search table instead, here the
         // region with index 0. That has to be a region of the reference, since the reference is
         // rebuilt from the base and can be read before the payload is decoded.
         p.code = {{delta::Stream::payload, 0, 16, 0x100c, 0, 0, delta::no_labels, 0, delta::RegionForm::search_table}};
         p.labels = {{{0x1000, 0x1100}, {0x1000, 0x1100}, 0, {}}};
       }), old_image, generous, "the patch's label tables are malformed"},
      {"labels read from a region that is no search table", edited([&](delta::Patch& p) {
         p.code = {{delta::Stream::reference, 0, 16, 0x100c, 0, 0, delta::no_labels, 0, delta::RegionForm::frame_table}};
         p.labels = {{{0x1000, 0x1100}, {0x1000, 0x1100}, 0, {}}};
       }), old_image, generous, "the patch's label tables are malformed"},
      {"labels read from a region beyond the code regions", edited([&](delta::Patch& p) {
         // The label table still points to region 0, but the list of regions is empty.
         p.code = {};
         p.labels = {{{0x1000, 0x1100}, {0x1000, 0x1100}, 0, {}}};
       }), old_image, generous, "the patch's label tables are malformed"},
      // The reference's first 16 bytes are text, read as two search table entries: not three
      // starts, and not rising.
      {"labels that the reference's search table does not match", edited([&](delta::Patch& p) {
         // Sixteen bytes are two entries of 8, against the three labels that the table expects.
         // Everything before the comparison is in order, so the reference really has to be read to
         // notice it.
         p.code = {{delta::Stream::reference, 0, 16, 0x100c, 0, 0, delta::no_labels, 0, delta::RegionForm::search_table}};
         p.labels = {{{0x1000, 0x1100, 0x1200}, {0x1000, 0x1100, 0x1200}, 0, {}}};
       }), old_image, generous, "the patch's label tables do not match its reference"},
      {"a payload code region whose heads leave no room for its fields", edited([&](delta::Patch& p) {
         p.code = {{delta::Stream::payload, 0, 64, 0, 0, 0, delta::no_labels, 64}};
       }), old_image, generous, "a code region of the patch's payload does not decode"},
      {"a reference piece beyond the base", edited([&](delta::Patch& p) {
         p.reference.front().offset = old_image.size();
       }), old_image, generous, "a reference piece lies outside the base file"},
      {"a reference piece that is no frame", edited([&](delta::Patch& p) {
         // The first 100 bytes belong to the pattern ahead of the squashfs image and not to a zstd
         // frame.
         p.reference.front() = {delta::PieceKind::zstd, 0, 100};
       }), old_image, generous, "a reference piece is not one zstd frame"},
      {"a frame in the base that declares more than the reference (declared bomb)", edited(base_bomb), bomb_base,
       generous, "a reference frame declares more than the reference holds"},
      {"a payload that declares more than the patch (declared bomb)", edited([&](delta::Patch& p) {
         // The payload is the end of a serialized patch, so emptying it and appending a frame puts
         // that frame in its place. This one claims 2^40 bytes for a single byte of content.
         p.payload_frame = "";
       }) + handmade_frame(std::uint64_t{1} << 40, "x"), old_image, generous,
       "the patch's payload does not declare the payload size"},
      {"a payload that writes more than it declares (actual bomb)", edited([&](delta::Patch& p) {
         // The header of this frame names the right size, so it gets past the check of the
         // declared size, and the 4096 bytes too many must be caught while decoding. The wording
         // of that failure is left open.
         p.payload_frame = "";
       }) + handmade_frame(parsed->payload_size, std::string(parsed->payload_size + 4096, 'x')), old_image, generous,
       std::nullopt},
      {"a corrupted payload", corrupt_payload, old_image, generous, std::nullopt},
      {"a payload of an unknown coding", with_u64(good, at_coding, 2, 4), old_image, generous,
       "the patch's payload has an unknown coding"},
      {"a zstd payload that names a dictionary", with_u64(good, at_dictionary, 4096, 4), old_image, generous,
       "the patch's payload names a dictionary of 4096 bytes, not one for its reference and payload"},
      {"an LZMA2 dictionary below 4096 bytes", with_u64(good_lzma, at_dictionary, 4095, 4), old_image, generous,
       "the patch's payload names a dictionary of 4095 bytes, not one for its reference and payload"},
      {"an LZMA2 dictionary larger than its streams", with_u64(good_lzma, at_dictionary, lzma_dictionary + 4096, 4),
       old_image, generous,
       "the patch's payload names a dictionary of " + std::to_string(lzma_dictionary + 4096) +
           " bytes, not one for its reference and payload"},
      {"a corrupted LZMA2 payload", corrupt_lzma, old_image, generous, std::nullopt},
      {"an LZMA2 payload cut short", good_lzma.substr(0, good_lzma.size() - 3), old_image, generous,
       "the patch's payload is not one LZMA2 stream of the payload size"},
      {"an LZMA2 payload with bytes after it", good_lzma + "x", old_image, generous,
       "the patch's payload is not one LZMA2 stream of the payload size"},
      {"an LZMA2 payload that decodes to fewer bytes than declared", lzma_edited([&](delta::Patch& p) {
         // The segment and the payload size grow together so that the tables still add up, and
         // only the decoded stream is one byte short.
         first(p, delta::SegmentKind::zstd).content += 1;
         p.payload_size += 1;
       }), old_image, generous, "the patch's payload is not one LZMA2 stream of the payload size"},
      {"an LZMA2 payload that needs a wider window", good_lzma, old_image, PatchLimits{std::size_t{2} << 30, 16},
       "the patch needs a window of 2^" + std::to_string(window_log_for(lzma_dictionary)) + " bytes, more than 2^16"},
      {"a payload that needs a wider window", good, old_image, PatchLimits{std::size_t{2} << 30, 16}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rebuilt = apply_patch(BaseFile::in_memory(c.base), c.patch, c.limits);
    ASSERT_FALSE(rebuilt) << "rebuilt " << rebuilt->size() << " bytes";
    // Rows without a message accept any failure, because the reason can depend on the place at
    // which decoding breaks off.
    if (c.message) {
      EXPECT_EQ(rebuilt.message(), *c.message);
    }
  }
}

TEST(DeltaPatch, StreamsTheRebuiltFileThroughItsSink) {
  const std::string old_image = appimage_of(release_tree(), zstd_release);
  const std::string new_image = appimage_of(one_line_changed(), zstd_release);
  const std::string patch = make(old_image, new_image);
  const BaseFile base = BaseFile::in_memory(old_image);
  // A base of the right size with one bit changed. It has to be refused before any output, because
  // bytes handed to a sink cannot be taken back.
  std::string other = old_image;
  other[other.size() / 2] ^= 1;

  struct Case {
    const char* name;
    const std::string& base;
    std::size_t fail_after;  // bytes the sink takes before it fails (SIZE_MAX: never)
    std::string error;       // empty: the new image comes out
    // A ceiling on the bytes accepted before a failure: 0 for the wrong base, which has to be
    // found out before the first write.
    std::size_t at_most_received;
  };
  const std::size_t never = SIZE_MAX;
  const std::vector<Case> cases = {
      {"a sink that takes everything", old_image, never, "", new_image.size()},
      {"a sink that fails stops the rebuild", old_image, 1000, "the disk is full", 1000 + 256 * kib},
      {"the base is checked before the first byte goes out", other, never,
       "the patch is for another file than the one installed", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string received;
    std::size_t calls_after_failure = 0, begun = 0;
    std::optional<std::uint64_t> announced;
    bool failed = false;
    RebuildSink sink;
    sink.begin = [&](std::uint64_t size) -> shellkit::Status {
      ++begun;
      // A sink may use the size to prepare for the bytes, so `begin` has to come before the first
      // `write`.
      if (!received.empty()) ADD_FAILURE() << "told the size after bytes";
      announced = size;
      return {};
    };
    sink.write = [&](std::string_view piece) -> shellkit::Status {
      // Counts writes after an error was returned. The rebuild has to stop at the first one, and
      // the expected count is 0.
      if (failed) ++calls_after_failure;
      // A piece that would cross the bound is refused whole, so `received` holds only pieces that
      // were accepted.
      if (received.size() + piece.size() > c.fail_after) {
        failed = true;
        return shellkit::fail("the disk is full");
      }
      received.append(piece);
      return {};
    };
    auto status = apply_patch(BaseFile::in_memory(c.base), patch, generous, sink);
    // At most once and not exactly once, since a patch refused for its base need not announce a
    // size.
    EXPECT_LE(begun, 1u);
    if (!received.empty()) {
      EXPECT_EQ(announced, new_image.size()) << "the rebuilt size is told before its bytes";
    }
    if (c.error.empty()) {
      ASSERT_TRUE(status) << status.message();
      EXPECT_TRUE(received == new_image);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.message(), c.error);
      EXPECT_LE(received.size(), c.at_most_received);
      EXPECT_EQ(calls_after_failure, 0u);
    }
  }

  // Into files: a full disk fails with its error, a file takes the rebuilt image whole.
  shellkit::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  // Writing to /dev/full fails with ENOSPC, which gives a real full-disk error without filling a
  // disk. The message must be the system's text for it, passed on unchanged.
  ASSERT_TRUE(full);
  auto status = apply_patch(base, patch, generous, fd_sink(full.get()));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.message(), shellkit::os_error_text(ENOSPC));
  ScratchDir dir;
  // O_EXCL makes the open fail if the file exists, so the bytes compared below were written by
  // this rebuild.
  shellkit::UniqueFd out(::open((dir / "rebuilt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  status = apply_patch(base, patch, generous, fd_sink(out.get()));
  ASSERT_TRUE(status) << status.message();
  EXPECT_TRUE(read_file(dir / "rebuilt") == new_image);
}

std::size_t status_kib(std::string_view key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // The colon must follow the key directly, so that a key does not match a longer name that
    // begins with it. From "VmRSS:   1234 kB" stoul skips the blanks and stops at the unit, giving
    // 1234. A missing key gives 0.
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoul(line.substr(key.size() + 1));
    }
  }
  return 0;
}

TEST(DeltaPatch, HoldsTheChangedFramesNotTheRebuiltFile) {
  // A 96 MiB release that the patch mostly copies, and eight frames of it that change.
  ScratchDir dir;
  // Only the hash and the patch outlive the block below. The two files of 96 MiB are freed at its
  // end, before memory is measured, and the hash stands in for the new file in the last check.
  std::string hash_of_new;
  std::string patch;
  {
    // Both files begin with the same 96 MiB of pattern, which the patch can copy from the base.
    // Just the eight frames added after it differ in content.
    std::string old_file = pattern_bytes(96 * mib, 11), new_file = old_file;
    for (std::uint32_t i = 0; i < 8; ++i) {
      std::string content = text_lines(128 * kib, 20 + i), changed = content;
      changed.insert(changed.size() / 2, "one more line\n");
      for (auto [file, text] : {std::pair{&old_file, &content}, std::pair{&new_file, &changed}}) {
        // ZSTD_compressBound gives the largest size the output can take, so the buffer suffices,
        // and the string is then cut to the number of bytes written.
        std::string frame(ZSTD_compressBound(text->size()), '\0');
        frame.resize(ZSTD_compress(frame.data(), frame.size(), text->data(), text->size(), 3));
        *file += frame;
      }
    }
    patch = make(old_file, new_file);
    // Far less than the unchanged 96 MiB: a patch that carried them along would not test
    // rebuilding by copying.
    ASSERT_LT(patch.size(), 256 * kib);
    write_file(dir / "base", old_file);
    hash_of_new = *base_hash(BaseFile::in_memory(new_file));
  }
  auto base = BaseFile::open(dir / "base", std::size_t{1} << 30);
  ASSERT_TRUE(base) << base.message();
  shellkit::UniqueFd out(::open((dir / "rebuilt").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(out);
  {
    // Writing 5 to clear_refs resets the peak to the present use. The stream lives in its own
    // block so that it is flushed and closed, and the reset done, before the rebuild starts.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";  // VmHWM from here on
  }
  const std::size_t before = status_kib("VmRSS");
  auto status = apply_patch(*base, patch, generous, fd_sink(out.get()));
  // Read directly after the rebuild, before the checks below can add to the peak.
  const std::size_t peak = status_kib("VmHWM");
  ASSERT_TRUE(status) << status.message();
  // Both readings are in KiB. The bound of 24 MiB is a quarter of the copied data, so holding the
  // whole output or the whole base in resident memory would exceed it.
  EXPECT_LT((peak - before) * kib, 24 * mib) << "peak resident memory grew by " << (peak - before) / 1024 << " MiB";
  auto rebuilt = BaseFile::open(dir / "rebuilt", std::size_t{1} << 30);
  ASSERT_TRUE(rebuilt) << rebuilt.message();
  EXPECT_EQ(*base_hash(*rebuilt), hash_of_new);
}

TEST(DeltaPatchWindow, CoversTheWholeFile) {
  // The result is the smallest power of two that covers the size, but at least 2^10: 1024 fits in
  // 10 and 1025 needs 11. 128 MiB is exactly 2^27, and one byte more moves it to 28.
  const std::vector<std::pair<std::size_t, unsigned>> cases = {
      {0, 10}, {1, 10}, {1024, 10}, {1025, 11}, {std::size_t{100} << 20, 27}, {std::size_t{128} << 20, 27},
      {(std::size_t{128} << 20) + 1, 28}, {std::size_t{2} << 30, 31}};
  for (const auto& [size, log] : cases) EXPECT_EQ(window_log_for(size), log) << size;
}

TEST(BaseFile, OpensOnlyARegularFileWithinTheLimit) {
  ScratchDir dir;
  write_file(dir / "file", "content of the file");
  fs::create_symlink(dir / "file", dir / "link");
  fs::create_directory(dir / "dir");
  // Nobody opens the other end of this FIFO, so a plain blocking open for reading would wait here
  // for good. The row passes only if opening returns at once with a refusal.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::size_t max;
    std::optional<std::string> content;  // none: refused
  };
  // The content has 19 bytes, so a limit of 19 takes it and 18 does not. The link points to a file
  // that is accepted by its own path, so it is refused for being a link.
  const Case cases[] = {
      {"a regular file", dir / "file", 100, "content of the file"},
      {"exactly at the limit", dir / "file", 19, "content of the file"},
      {"beyond the limit", dir / "file", 18, std::nullopt},
      {"a symbolic link to it", dir / "link", 100, std::nullopt},
      {"a directory", dir / "dir", 100, std::nullopt},
      {"a FIFO (no wait for a writer)", dir / "fifo", 100, std::nullopt},
      {"nothing", dir / "missing", 100, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto base = BaseFile::open(c.path, c.max);
    // Stays empty when the open is refused, so one comparison covers both whether the file opened
    // and what was read from it.
    std::optional<std::string> got;
    if (base) {
      got.emplace(base->size(), '\0');
      ASSERT_TRUE(base->read(0, got->data(), got->size()));
    }
    EXPECT_EQ(got, c.content) << (base ? "" : base.message());
  }
}

TEST(BaseFile, ReadsTheFileItOpenedAndNoticesItShrink) {
  ScratchDir dir;
  write_file(dir / "file", "0123456789");
  auto base = BaseFile::open(dir / "file", 100);
  ASSERT_TRUE(base) << base.message();
  char got[4];
  // Bytes 8 to 11 of a file of 10. The read has to fail as a whole and not return the two bytes
  // that exist.
  EXPECT_FALSE(base->read(8, got, 4)) << "beyond the size it had";
  // Another file put at the path does not change what is read.
  write_file(dir / "other", "abcdefghij");
  auto shrinking = BaseFile::open(dir / "other", 100);
  ASSERT_TRUE(shrinking) << shrinking.message();
  // The path now leads to the second file, while `base` still holds the one it opened, so its
  // bytes 3 to 6 remain "3456". The truncation through the same path afterwards reaches the file
  // that `shrinking` holds.
  fs::rename(dir / "other", dir / "file");
  ASSERT_TRUE(base->read(3, got, 4));
  EXPECT_EQ(std::string(got, 4), "3456");
  // The opened file cut short meanwhile.
  ASSERT_EQ(::truncate((dir / "file").c_str(), 5), 0);
  // Bytes 3 to 6 lie within the 10 bytes the file had when it was opened, but only 5 are left. The
  // range check lets the read through, and the missing bytes have to be reported as an error of
  // their own.
  auto cut = shrinking->read(3, got, 4);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.message(), "the install path shrank while it was read");
}

}  // namespace
}  // namespace ormi::updates
