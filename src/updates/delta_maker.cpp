#include "updates/delta_maker.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include "updates/delta_code_filter.hpp"
#include "updates/delta_code_regions.hpp"
#include "updates/delta_format.hpp"
#include "updates/delta_patch.hpp"
#include "updates/zstd_handles.hpp"

namespace ormi::updates::delta {
namespace {

// A raw run shorter than this is carried in the payload rather than copied: a copy costs a
// table entry, and the payload's compression against the reference takes it anyway.
constexpr std::size_t min_raw_copy = 64;
constexpr std::string_view frame_magic{"\x28\xb5\x2f\xfd", 4};

struct Span {
  std::size_t offset = 0, length = 0;
  bool frame = false;
  std::string content;  // frames: decoded
};

// The length of the zstd frame at the start of `bytes` and its content, if it is one of the
// bounded frames a patch can describe.
bool decode_frame(ZSTD_DCtx* dctx, std::string_view bytes, std::size_t& length, std::string& content) {
  ZSTD_frameHeader header{};
  if (ZSTD_getFrameHeader(&header, bytes.data(), bytes.size()) != 0 || header.frameType != ZSTD_frame) return false;
  if (header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.frameContentSize == ZSTD_CONTENTSIZE_ERROR ||
      header.frameContentSize == 0 || header.frameContentSize > max_frame_content || header.windowSize > max_frame_content) {
    return false;
  }
  length = ZSTD_findFrameCompressedSize(bytes.data(), bytes.size());
  if (ZSTD_isError(length) || length > ZSTD_compressBound(max_frame_content)) return false;
  content.resize(static_cast<std::size_t>(header.frameContentSize));
  const std::size_t n = ZSTD_decompressDCtx(dctx, content.data(), content.size(), bytes.data(), length);
  return !ZSTD_isError(n) && n == content.size();
}

std::vector<Span> scan(std::string_view file) {
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(window_log_for(max_frame_content)));
  std::vector<Span> spans;
  auto add_raw = [&](std::size_t from, std::size_t to) {
    if (to > from) spans.push_back({from, to - from, false, {}});
  };
  std::size_t raw_from = 0, at = 0;
  std::string content;
  while ((at = file.find(frame_magic, at)) != std::string_view::npos) {
    std::size_t length = 0;
    if (spans.size() + 2 < max_pieces && decode_frame(dctx.get(), file.substr(at), length, content)) {
      add_raw(raw_from, at);
      spans.push_back({at, length, true, std::move(content)});
      at += length;
      raw_from = at;
    } else {
      ++at;
    }
  }
  add_raw(raw_from, file.size());
  return spans;
}

bool reproduces(ZSTD_CCtx* cctx, const Span& frame, std::string_view original, int level) {
  std::string again(ZSTD_compressBound(frame.content.size()), '\0');
  const std::size_t n = ZSTD_compressCCtx(cctx, again.data(), again.size(), frame.content.data(), frame.content.size(), level);
  return !ZSTD_isError(n) && std::string_view(again.data(), n) == original;
}

// Whether `frame` reproduces at the patch's one level: `level` when given, else the first of
// 1..19 that reproduces a frame, found at the first frame that any of them reproduces.
bool reproduces_at_level(ZSTD_CCtx* cctx, const Span& frame, std::string_view original, int level, int& found) {
  if (level != 0) return reproduces(cctx, frame, original, level);
  if (found != 0) return reproduces(cctx, frame, original, found);
  for (int l = 1; l <= 19; ++l) {
    if (reproduces(cctx, frame, original, l)) {
      found = l;
      return true;
    }
  }
  return false;
}

// The payload's LZMA2 stream: `payload` compressed with `reference` as its preset dictionary.
// The literal coder's settings (LZMA2 streams carry them, so the decoder needs none).
struct LiteralContext {
  std::uint32_t lc = 3, lp = 0, pb = 2;
};
// Settings tried on the chosen patch's payload beside the default: fewer context bits suit the
// gathered instruction heads and fields a little better.
constexpr LiteralContext other_contexts[] = {{2, 0, 2}, {2, 0, 0}, {1, 0, 2}, {3, 0, 0}};

shellkit::Result<std::string> compress_lzma_payload(std::string_view payload, std::string_view reference,
                                                    std::uint32_t dictionary, LiteralContext context = {}) {
  lzma_options_lzma options{};
  if (lzma_lzma_preset(&options, 9 | LZMA_PRESET_EXTREME)) return shellkit::fail("liblzma has no preset 9e");
  options.dict_size = dictionary;
  options.lc = context.lc;
  options.lp = context.lp;
  options.pb = context.pb;
  options.preset_dict = reference.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(reference.data());
  options.preset_dict_size = static_cast<std::uint32_t>(reference.size());
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string stream(payload.size() + payload.size() / 16 + 4096, '\0');
  std::size_t written = 0;
  const lzma_ret r = lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const std::uint8_t*>(payload.data()),
                                            payload.size(), reinterpret_cast<std::uint8_t*>(stream.data()), &written,
                                            stream.size());
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_OK) return shellkit::fail("liblzma cannot compress the payload (" + std::to_string(r) + ")");
  stream.resize(written);
  return stream;
}

// The payload frame: `payload` compressed with `reference` as its prefix.
shellkit::Result<std::string> compress_payload(std::string_view payload, std::string_view reference, int level) {
  ZstdCCtx cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  const unsigned window_log = std::max(10u, window_log_for(reference.size() + payload.size()));
  if (window_log > 31) return shellkit::fail("the files are too large for a patch");
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_windowLog, static_cast<int>(window_log));
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_enableLongDistanceMatching, window_log > 27 ? 1 : 0);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_checksumFlag, 1);
  ZSTD_CCtx_refPrefix(cctx.get(), reference.data(), reference.size());
  std::string frame(ZSTD_compressBound(payload.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx.get(), frame.data(), frame.size(), payload.data(), payload.size());
  if (ZSTD_isError(n)) return shellkit::fail(ZSTD_getErrorName(n));
  frame.resize(n);
  return frame;
}

// The new start for each of `old_starts` where the table pairs it, and between those rising as
// the old ones do (or by one): strictly increasing, or nothing when that cannot be.
std::vector<std::uint32_t> new_starts_for(const std::vector<std::uint32_t>& old_starts, const LabelTable& table) {
  std::vector<std::uint32_t> out;
  out.reserve(old_starts.size());
  std::size_t paired = 0;  // the first pair not below the old start
  for (std::size_t i = 0; i < old_starts.size(); ++i) {
    while (paired < table.reference.size() && table.reference[paired] < old_starts[i]) ++paired;
    std::int64_t start;
    if (paired < table.reference.size() && table.reference[paired] == old_starts[i]) {
      start = table.payload[paired];
    } else {
      start = out.empty() ? old_starts[i] : std::int64_t{out.back()} + (old_starts[i] - old_starts[i - 1]);
      const std::int64_t limit = paired < table.payload.size() ? std::int64_t{table.payload[paired]} : std::int64_t{UINT32_MAX} + 1;
      if (start >= limit) start = out.empty() ? limit - 1 : std::int64_t{out.back()} + 1;
    }
    if ((!out.empty() && start <= out.back()) || start < 0 || start > UINT32_MAX) return {};
    out.push_back(static_cast<std::uint32_t>(start));
  }
  return out;
}

// Each label table whose old program's search table is one region of the reference reads its
// old starts from there instead of carrying them (the shell has that table already).
void read_labels_from_reference(Patch& patch, std::string_view reference) {
  for (std::size_t t = 0; t < patch.labels.size(); ++t) {
    std::size_t source = patch.code.size(), found = 0;
    for (std::size_t k = 0; k < patch.code.size(); ++k) {
      const CodeRegion& r = patch.code[k];
      if (r.stream == Stream::reference && r.form == RegionForm::search_table && r.labels == t) {
        source = k;
        ++found;
      }
    }
    if (found != 1) continue;
    const CodeRegion& r = patch.code[source];
    const auto old_starts = search_table_starts(
        reference.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length)), r.address);
    if (old_starts.empty() || !valid_labels(old_starts)) continue;
    auto new_starts = new_starts_for(old_starts, patch.labels[t]);
    if (new_starts.empty()) continue;
    patch.labels[t] = {old_starts, std::move(new_starts), static_cast<std::uint32_t>(source), {}};
  }
}

// Both streams' code encoded, as the shell encodes the reference and decodes the payload. A
// payload region that would not decode back exactly (which the filter never makes) is left
// as it was and not listed.
void encode_regions(Patch& patch, std::string& reference, std::string& payload) {
  std::vector<bool> dropped(patch.code.size(), false);
  // Exception tables first: they read the code and frame tables as they stand in the program.
  auto span_of = [](std::string& s) { return std::span<unsigned char>(reinterpret_cast<unsigned char*>(s.data()), s.size()); };
  for (const bool tables_phase : {true, false}) {
    std::optional<ExceptContext> contexts[2];
    if (tables_phase) {
      contexts[0].emplace(patch, Stream::reference, span_of(reference));
      contexts[1].emplace(patch, Stream::payload, span_of(payload));
    }
    for (std::size_t i = 0; i < patch.code.size(); ++i) {
      CodeRegion& r = patch.code[i];
      if ((r.form == RegionForm::except_table) != tables_phase) continue;
      const std::span<unsigned char> all = span_of(r.stream == Stream::reference ? reference : payload);
      const auto& context = contexts[r.stream == Stream::reference ? 0 : 1];
      const ExceptContext* tables = context ? &*context : nullptr;
      const auto code = all.subspan(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length));
      const std::vector<unsigned char> plain(code.begin(), code.end());
      r.head_bytes = encode_region(patch, r, all, tables);
      if (r.stream != Stream::payload) continue;
      // Decoded where it lies, as the shell will, then encoded again.
      const std::vector<unsigned char> encoded(code.begin(), code.end());
      const bool decodes = decode_region(patch, r, all, tables) && std::equal(code.begin(), code.end(), plain.begin());
      std::copy(decodes ? encoded.begin() : plain.begin(), decodes ? encoded.end() : plain.end(), code.begin());
      dropped[i] = !decodes;
    }
  }
  std::vector<CodeRegion> kept;
  for (std::size_t i = 0; i < patch.code.size(); ++i) {
    if (!dropped[i]) kept.push_back(patch.code[i]);
  }
  patch.code = std::move(kept);
}

// The payload as a zstd frame and, where LZMA2's encoder takes no more than about twelve
// times lzma_payload_limit, as an LZMA2 stream: the smaller one, its coding set in `patch`.
shellkit::Result<std::string> compress(std::string_view payload, std::string_view reference, const MakeOptions& options,
                                       Patch& patch) {
  std::string frame;
  if (options.coding != PayloadCoding::lzma2) {
    auto zstd = compress_payload(payload, reference, options.payload_level);
    if (!zstd) return zstd.error();
    frame = std::move(*zstd);
  }
  if (options.coding != PayloadCoding::zstd && reference.size() + payload.size() <= lzma_payload_limit) {
    const auto dictionary = static_cast<std::uint32_t>(lzma_dictionary_for(reference.size(), payload.size()));
    auto lzma = compress_lzma_payload(payload, reference, dictionary);
    if (!lzma) return lzma.error();
    if (frame.empty() || lzma->size() < frame.size()) {
      frame = std::move(*lzma);
      patch.coding = PayloadCoding::lzma2;
      patch.dictionary = dictionary;
    }
  }
  if (frame.empty()) return shellkit::fail("the payload is too large for an LZMA2 stream");
  return frame;
}

// The patch being made: the segments of the new file, their payload, and how much of each
// old span the copies take from its start (all of it, or a raw span's common start).
class Draft {
 public:
  Draft(std::string_view base, std::string_view target, const MakeOptions& options)
      : base_(base), target_(target), options_(options), old_(scan(base)), old_copied_(old_.size(), 0) {
    for (std::size_t i = 0; i < old_.size(); ++i) {
      const Span& s = old_[i];
      old_index_.emplace(s.offset, i);
      if (s.frame || s.length >= min_raw_copy) old_at_.emplace(base.substr(s.offset, s.length), i);
    }
    if (!cctx_) throw std::bad_alloc();
  }

  // Describes every span of the new file.
  void describe_target() {
    new_ = scan(target_);
    new_in_payload_.assign(new_.size(), npos);
    for (std::size_t i = 0; i < new_.size(); ++i) describe(i);
  }

  // The reference: what no copy takes of the old spans, raw neighbours merged.
  std::string reference(std::vector<Piece>& pieces) {
    std::string reference;
    old_in_reference_.assign(old_.size(), npos);
    for (std::size_t i = 0; i < old_.size(); ++i) {
      const Span& s = old_[i];
      if (old_copied_[i] == s.length || (s.frame && old_copied_[i] > 0)) continue;
      if (s.frame) {
        pieces.push_back({PieceKind::zstd, s.offset, s.length});
        old_in_reference_[i] = reference.size();
        reference += s.content;
        continue;
      }
      const std::size_t from = s.offset + old_copied_[i], length = s.length - old_copied_[i];
      if (!pieces.empty() && pieces.back().kind == PieceKind::raw && pieces.back().offset + pieces.back().length == from) {
        pieces.back().length += length;
      } else {
        pieces.push_back({PieceKind::raw, from, length});
      }
      reference += base_.substr(from, length);
    }
    return reference;
  }

  // The code regions of both streams and their programs' address segments: the code of
  // old frames in the reference and of new frames carried in the payload.
  // The label tables too, when `with_labels`: one for each new program paired with an old one.
  void code_regions(std::vector<CodeRegion>& regions, std::vector<AddressSegment>& table,
                    std::vector<LabelTable>& labels, bool with_labels) const {
    const Found old_code = found(old_), new_code = found(new_);
    std::vector<std::uint32_t> old_labels(old_code.map.programs.size(), no_labels);
    std::vector<std::uint32_t> new_labels(new_code.map.programs.size(), no_labels);
    if (with_labels) pair_programs(old_code.map, new_code.map, old_labels, new_labels, labels);
    add_code(old_code, old_in_reference_, Stream::reference, old_labels, regions, table);
    add_code(new_code, new_in_payload_, Stream::payload, new_labels, regions, table);
    // Only the tables of programs whose new code is carried go in (unchanged programs are
    // copied whole), numbered anew.
    std::vector<std::uint32_t> renumbered(labels.size(), no_labels);
    std::vector<LabelTable> used;
    for (const CodeRegion& r : regions) {
      if (r.stream == Stream::payload && r.labels != no_labels && renumbered[r.labels] == no_labels) {
        renumbered[r.labels] = static_cast<std::uint32_t>(used.size());
        used.push_back(std::move(labels[r.labels]));
      }
    }
    for (CodeRegion& r : regions) {
      if (r.labels != no_labels) r.labels = renumbered[r.labels];
    }
    labels = std::move(used);
  }

  int level() const { return options_.level != 0 ? options_.level : found_level_; }

  std::vector<Segment> segments;
  std::string payload;
  MakeReport counts;

 private:
  static constexpr std::size_t npos = std::string::npos;

  // The programs in the frames of `spans`.
  struct Found {
    CodeMap map;
    std::vector<std::size_t> span_of;  // a frame's index in the spans
  };
  static Found found(const std::vector<Span>& spans) {
    std::vector<FrameView> frames;
    Found out;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      if (!spans[i].frame) continue;
      frames.push_back({spans[i].offset, spans[i].length, spans[i].content});
      out.span_of.push_back(i);
    }
    out.map = find_code(frames);
    return out;
  }

  // Each new program that lists its function starts is paired with the old one most like it
  // (as many loaded segments, the nearest number of functions and size), each old one at most
  // once, and given the label table of their starts.
  static void pair_programs(const CodeMap& old_map, const CodeMap& new_map, std::vector<std::uint32_t>& old_labels,
                            std::vector<std::uint32_t>& new_labels, std::vector<LabelTable>& tables) {
    auto size_of = [](const std::vector<AddressSegment>& segments) {
      std::uint64_t size = 0;
      for (const AddressSegment& s : segments) size += s.size;
      return size;
    };
    for (std::size_t p = 0; p < new_map.programs.size(); ++p) {
      const auto& starts = new_map.starts[p];
      if (starts.empty() || tables.size() >= max_label_tables) continue;
      std::size_t best = old_map.programs.size();
      std::uint64_t best_score = UINT64_MAX;
      for (std::size_t q = 0; q < old_map.programs.size(); ++q) {
        if (old_labels[q] != no_labels || old_map.starts[q].empty() ||
            old_map.programs[q].size() != new_map.programs[p].size()) {
          continue;
        }
        const auto count = static_cast<std::int64_t>(old_map.starts[q].size()) - static_cast<std::int64_t>(starts.size());
        const auto size = static_cast<std::int64_t>(size_of(old_map.programs[q]) - size_of(new_map.programs[p]));
        const auto score = static_cast<std::uint64_t>(std::abs(count) * 64 + std::abs(size));
        if (score < best_score) {
          best = q;
          best_score = score;
        }
      }
      if (best == old_map.programs.size()) continue;
      LabelTable table;
      pair_starts(old_map.starts[best], starts, table.reference, table.payload);
      if (table.reference.empty()) continue;
      old_labels[best] = new_labels[p] = static_cast<std::uint32_t>(tables.size());
      tables.push_back(std::move(table));
    }
  }

  static void add_code(const Found& code, const std::vector<std::size_t>& placed, Stream stream,
                       const std::vector<std::uint32_t>& labels, std::vector<CodeRegion>& regions,
                       std::vector<AddressSegment>& table) {
    const CodeMap& map = code.map;
    const std::vector<std::size_t>& span_of = code.span_of;
    // The address segments of the programs that have code here, each table once.
    auto table_of = [&](const std::vector<AddressSegment>& segments) {
      for (std::size_t at = 0; at + segments.size() <= table.size(); ++at) {
        if (std::equal(segments.begin(), segments.end(), table.begin() + static_cast<std::ptrdiff_t>(at),
                       [](const auto& a, const auto& b) { return a.start == b.start && a.size == b.size; })) {
          return static_cast<std::uint32_t>(at);
        }
      }
      table.insert(table.end(), segments.begin(), segments.end());
      return static_cast<std::uint32_t>(table.size() - segments.size());
    };
    for (const CodePiece& piece : map.pieces) {
      const std::size_t at = placed[span_of[piece.frame]];
      if (at == npos) continue;
      const std::vector<AddressSegment>& segments = map.programs[piece.program];
      CodeRegion r{stream, at + piece.offset, piece.length, piece.address, table_of(segments),
                   static_cast<std::uint8_t>(segments.size()), labels[piece.program], 0, piece.form};
      // A program's code that goes on from the region before: one region, up to the limit.
      if (!regions.empty()) {
        CodeRegion& last = regions.back();
        if (last.stream == r.stream && last.first_segment == r.first_segment && last.labels == r.labels &&
            last.form == r.form &&
            last.offset + last.length == r.offset &&
            last.address + last.length == r.address && last.length + r.length <= max_code_region) {
          last.length += r.length;
          continue;
        }
      }
      for (std::uint64_t done = 0; done < piece.length; done += max_code_region) {
        CodeRegion part = r;
        part.offset += done;
        part.address += done;
        part.length = std::min<std::uint64_t>(max_code_region, piece.length - done);
        regions.push_back(part);
      }
    }
  }

  void describe(std::size_t index) {
    const Span& s = new_[index];
    const std::string_view bytes = target_.substr(s.offset, s.length);
    if (s.frame || s.length >= min_raw_copy) {
      if (auto found = old_at_.find(bytes); found != old_at_.end()) {
        old_copied_[found->second] = s.length;
        add({SegmentKind::copy, old_[found->second].offset, 0, s.length});
        counts.copied += s.length;
        return;
      }
    }
    if (s.frame && reproduces_at_level(cctx_.get(), s, bytes, options_.level, found_level_)) {
      add({SegmentKind::zstd, 0, s.content.size(), s.length});
      new_in_payload_[index] = payload.size();
      payload += s.content;
      counts.recompressed += s.length;
      return;
    }
    if (s.frame) ++counts.frames_kept_raw;
    const std::size_t same = s.frame ? 0 : copy_common_start(s, bytes);
    if (same < s.length) {
      add({SegmentKind::raw, 0, s.length - same, s.length - same});
      payload += bytes.substr(same);
      counts.raw += s.length - same;
    }
  }

  // A raw run that starts as the old one at the same place (the runtime before an image whose
  // superblock changed): the common start is copied. Answers its length (0: nothing copied).
  std::size_t copy_common_start(const Span& s, std::string_view bytes) {
    auto old = old_index_.find(s.offset);
    if (old == old_index_.end() || old_[old->second].frame) return 0;
    const std::string_view before = base_.substr(s.offset, old_[old->second].length);
    const auto same = static_cast<std::size_t>(
        std::mismatch(bytes.begin(), bytes.begin() + std::min(bytes.size(), before.size()), before.begin()).first -
        bytes.begin());
    if (same < min_raw_copy) return 0;
    old_copied_[old->second] = same;
    add({SegmentKind::copy, s.offset, 0, same});
    counts.copied += same;
    return same;
  }

  // Neighbours of one kind merge: copies that continue each other in the old file, and raw runs.
  void add(Segment s) {
    if (!segments.empty()) {
      Segment& last = segments.back();
      if (s.kind == SegmentKind::copy && last.kind == SegmentKind::copy && last.offset + last.length == s.offset) {
        last.length += s.length;
        return;
      }
      if (s.kind == SegmentKind::raw && last.kind == SegmentKind::raw) {
        last.length += s.length;
        last.content += s.content;
        return;
      }
    }
    segments.push_back(s);
  }

  std::string_view base_, target_;
  MakeOptions options_;
  std::vector<Span> old_, new_;
  std::vector<std::size_t> old_copied_;
  std::vector<std::size_t> old_in_reference_, new_in_payload_;  // where a frame's content went, or npos
  std::unordered_map<std::size_t, std::size_t> old_index_;         // offset -> index in old_
  std::unordered_map<std::string_view, std::size_t> old_at_;       // bytes -> index in old_
  ZstdCCtx cctx_{ZSTD_createCCtx()};
  int found_level_ = 0;
};

}  // namespace

shellkit::Result<std::string> make_patch(std::string_view base, std::string_view target, const MakeOptions& options,
                                         MakeReport* report) {
  if (base.size() > max_frame_content * std::size_t{2048} || target.size() > max_frame_content * std::size_t{2048}) {
    return shellkit::fail("the files are larger than 2 GiB");
  }
  Draft draft(base, target, options);
  draft.describe_target();
  Patch patch;
  std::string reference = draft.reference(patch.reference);
  patch.segments = std::move(draft.segments);
  if (patch.segments.size() > max_segments || patch.reference.size() > max_pieces) {
    return shellkit::fail("the files have too many frames for a patch");
  }
  patch.base_size = base.size();
  patch.output_size = target.size();
  crypto_generichash(patch.base_hash.data(), hash_bytes, reinterpret_cast<const unsigned char*>(base.data()), base.size(),
                     nullptr, 0);
  patch.reference_size = reference.size();
  patch.payload_size = draft.payload.size();
  patch.zstd_version = ZSTD_versionNumber();
  bool any_zstd = false;
  for (const Segment& s : patch.segments) any_zstd = any_zstd || s.kind == SegmentKind::zstd;
  patch.level = any_zstd ? draft.level() : 0;
  // The patch with label tables and without: the smaller one goes out (a table costs what it
  // lists, and pays only where calls to functions that moved are many).
  struct Made {
    Patch patch;
    std::string reference, payload, frame;
  };
  auto serialize_with = [](Made& made) {
    made.patch.payload_frame = made.frame;
    return serialize(made.patch);
  };
  std::optional<Made> best;
  std::size_t best_size = 0;
  bool labelled = false;
  for (const bool with_labels : {true, false}) {
    Made made{patch, {}, {}, {}};
    draft.code_regions(made.patch.code, made.patch.address_segments, made.patch.labels, with_labels);
    if (with_labels) {
      labelled = !made.patch.labels.empty();
    } else if (!labelled) {
      break;  // the same patch again
    }
    if (made.patch.code.size() > max_code_regions || made.patch.address_segments.size() > max_address_table) {
      made.patch.code.clear();
      made.patch.address_segments.clear();
      made.patch.labels.clear();
    }
    read_labels_from_reference(made.patch, reference);
    made.reference = reference;
    made.payload = draft.payload;
    encode_regions(made.patch, made.reference, made.payload);
    auto frame = compress(made.payload, made.reference, options, made.patch);
    if (!frame) return frame.error();
    made.frame = std::move(*frame);
    const std::size_t size = serialize_with(made).size();
    if (!best || size < best_size) {
      best = std::move(made);
      best_size = size;
    }
  }
  if (best->patch.coding == PayloadCoding::lzma2) {
    for (const LiteralContext& context : other_contexts) {
      auto lzma = compress_lzma_payload(best->payload, best->reference, best->patch.dictionary, context);
      if (!lzma) return lzma.error();
      if (lzma->size() < best->frame.size()) best->frame = std::move(*lzma);
    }
  }
  std::size_t code_bytes = 0;
  for (const CodeRegion& r : best->patch.code) code_bytes += r.length;
  draft.counts.reference = reference.size();
  draft.counts.payload = draft.payload.size();
  draft.counts.code = code_bytes;
  if (report) *report = draft.counts;
  return serialize_with(*best);
}

}  // namespace ormi::updates::delta
