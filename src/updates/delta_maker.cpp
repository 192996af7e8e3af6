#include "updates/delta_maker.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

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

// The level that reproduces `frame`: `level` when given, else the one found last, else the
// first of 1..19 that does; 0 when none does.
int reproducing_level(ZSTD_CCtx* cctx, const Span& frame, std::string_view original, int level, int& found) {
  if (level != 0) return reproduces(cctx, frame, original, level) ? level : 0;
  if (found != 0 && reproduces(cctx, frame, original, found)) return found;
  for (int l = 1; l <= 19; ++l) {
    if (l != found && reproduces(cctx, frame, original, l)) return found = l;
  }
  return 0;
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

}  // namespace

shellkit::Result<std::string> make_patch(std::string_view base, std::string_view target, const MakeOptions& options,
                                         MakeReport* report) {
  if (base.size() > max_frame_content * std::size_t{2048} || target.size() > max_frame_content * std::size_t{2048}) {
    return shellkit::fail("the files are larger than 2 GiB");
  }
  const std::vector<Span> old_spans = scan(base), new_spans = scan(target);
  // Where each frame and each longer raw run of the old file lies, by its bytes.
  std::unordered_map<std::string_view, std::size_t> old_at;
  for (const Span& s : old_spans) {
    if (s.frame || s.length >= min_raw_copy) old_at.emplace(base.substr(s.offset, s.length), s.offset);
  }

  Patch patch;
  patch.base_size = base.size();
  patch.output_size = target.size();
  crypto_generichash(patch.base_hash.data(), hash_bytes, reinterpret_cast<const unsigned char*>(base.data()), base.size(),
                     nullptr, 0);
  std::string payload;
  // How much of each old span a copy takes from its start: all of it, or a raw span's prefix.
  std::vector<std::size_t> old_copied(old_spans.size(), 0);
  std::unordered_map<std::size_t, std::size_t> old_index;  // offset -> index in old_spans
  for (std::size_t i = 0; i < old_spans.size(); ++i) old_index.emplace(old_spans[i].offset, i);
  ZstdCCtx cctx(ZSTD_createCCtx());
  if (!cctx) throw std::bad_alloc();
  MakeReport counts;
  int found_level = 0;

  auto add = [&](Segment s) {
    // Neighbours of one kind merge: copies that continue each other in the old file, and raw runs.
    if (!patch.segments.empty()) {
      Segment& last = patch.segments.back();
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
    patch.segments.push_back(s);
  };
  for (const Span& s : new_spans) {
    const std::string_view bytes = target.substr(s.offset, s.length);
    if (s.frame || s.length >= min_raw_copy) {
      if (auto found = old_at.find(bytes); found != old_at.end()) {
        old_copied[old_index.at(found->second)] = s.length;
        add({SegmentKind::copy, found->second, 0, s.length, 0});
        counts.copied += s.length;
        continue;
      }
    }
    if (int level = s.frame ? reproducing_level(cctx.get(), s, bytes, options.level, found_level) : 0; level != 0) {
      add({SegmentKind::zstd, 0, s.content.size(), s.length, level});
      payload += s.content;
      counts.recompressed += s.length;
      continue;
    }
    if (s.frame) ++counts.frames_kept_raw;
    std::size_t same = 0;
    if (auto old = old_index.find(s.offset); !s.frame && old != old_index.end() && !old_spans[old->second].frame) {
      // A raw run that starts as the old one at the same place (the runtime before an image
      // whose superblock changed): the common start is copied.
      const std::string_view before = base.substr(s.offset, old_spans[old->second].length);
      same = static_cast<std::size_t>(std::mismatch(bytes.begin(), bytes.begin() + std::min(bytes.size(), before.size()),
                                                    before.begin()).first - bytes.begin());
      if (same >= min_raw_copy) {
        old_copied[old->second] = same;
        add({SegmentKind::copy, s.offset, 0, same, 0});
        counts.copied += same;
      } else {
        same = 0;
      }
    }
    if (same < s.length) {
      add({SegmentKind::raw, 0, s.length - same, s.length - same, 0});
      payload += bytes.substr(same);
      counts.raw += s.length - same;
    }
  }

  // The reference: what no copy takes of the old spans, raw neighbours merged.
  std::string reference;
  for (std::size_t i = 0; i < old_spans.size(); ++i) {
    const Span& s = old_spans[i];
    if (old_copied[i] == s.length || (s.frame && old_copied[i] > 0)) continue;
    if (s.frame) {
      patch.reference.push_back({PieceKind::zstd, s.offset, s.length});
      reference += s.content;
      continue;
    }
    const std::size_t from = s.offset + old_copied[i], length = s.length - old_copied[i];
    if (!patch.reference.empty() && patch.reference.back().kind == PieceKind::raw &&
        patch.reference.back().offset + patch.reference.back().length == from) {
      patch.reference.back().length += length;
    } else {
      patch.reference.push_back({PieceKind::raw, from, length});
    }
    reference += base.substr(from, length);
  }
  if (patch.segments.size() > max_segments || patch.reference.size() > max_pieces) {
    return shellkit::fail("the files have too many frames for a patch");
  }
  patch.reference_size = reference.size();
  patch.payload_size = payload.size();
  auto frame = compress_payload(payload, reference, options.payload_level);
  if (!frame) return frame.error();
  patch.payload_frame = *frame;
  counts.reference = reference.size();
  counts.payload = payload.size();
  if (report) *report = counts;
  return serialize(patch);
}

}  // namespace ormi::updates::delta
