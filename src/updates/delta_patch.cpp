#include "updates/delta_patch.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <new>
#include <thread>
#include <vector>

#include <lzma.h>
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader, ZSTD_estimateCCtxSize_usingCParams
#include <zstd.h>

#include "platform/core/os_error.hpp"
#include "updates/delta_code_filter.hpp"
#include "updates/delta_format.hpp"
#include "updates/zstd_handles.hpp"

namespace ormi::updates {
namespace {

constexpr std::size_t read_chunk = std::size_t{256} << 10;
// The most compressed bytes of changed frames held at once: the output goes out in batches of
// zstd segments of this size together.
constexpr std::size_t batch_bytes = std::size_t{16} << 20;
// Threads of one rebuild at most, each holding a decompression or compression context.
constexpr unsigned max_threads = 8;

shellkit::Error zstd_error(std::size_t code) { return shellkit::fail(ZSTD_getErrorName(code)); }

ZstdDCtx make_dctx(unsigned window_log) {
  ZstdDCtx dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  ZSTD_DCtx_setParameter(dctx.get(), ZSTD_d_windowLogMax, static_cast<int>(window_log));
  return dctx;
}

// Runs job(state, i) for every i < count on up to `threads` threads (this one among them),
// each with its own state from make_state(); the first failure stops the others.
template <class MakeState, class Job>
shellkit::Status for_each_parallel(std::size_t count, unsigned threads, MakeState make_state, Job job) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::string failure;
  auto fail_with = [&](std::string text) {
    std::lock_guard lock(failure_mutex);
    if (!failed) failure = std::move(text);
    failed = true;
  };
  auto work = [&]() noexcept {
    try {
      auto state = make_state();
      for (std::size_t i; !failed && (i = next++) < count;) {
        if (auto r = job(state, i); !r) fail_with(r.message());
      }
    } catch (...) {  // std::bad_alloc; the text is set below, which needs no memory here
      failed = true;
    }
  };
  std::vector<std::thread> helpers;
  helpers.reserve(threads);  // no reallocation (and so no throw) once a thread runs
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads; this one still does the work
    }
  }
  work();
  for (auto& h : helpers) h.join();
  if (failed) return shellkit::fail(failure.empty() ? "out of memory while rebuilding the release" : failure);
  return {};
}

// Threads for `jobs` jobs: one per few of them, within the machine's cores.
unsigned threads_for(std::size_t jobs) {
  return static_cast<unsigned>(std::max<std::size_t>(
      1, std::min<std::size_t>({std::max(1u, std::thread::hardware_concurrency()), max_threads, (jobs + 3) / 4})));
}

// The reference: the pieces of the base file the patch names, raw or decoded, each frame of
// them decoded on its own into its place.
shellkit::Result<std::string> build_reference(const BaseFile& base, const delta::Patch& patch) {
  // Where each piece goes: a frame's declared size, read from its header, must fit.
  std::vector<std::size_t> at(patch.reference.size() + 1, 0);
  std::size_t largest_frame = 0;
  for (std::size_t i = 0; i < patch.reference.size(); ++i) {
    const delta::Piece& piece = patch.reference[i];
    std::uint64_t size = piece.length;
    if (piece.kind == delta::PieceKind::zstd) {
      char head[ZSTD_FRAMEHEADERSIZE_MAX];
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof head, piece.length));
      if (auto r = base.read(piece.offset, head, n); !r) return r.error();
      ZSTD_frameHeader header{};
      if (ZSTD_getFrameHeader(&header, head, n) != 0 || header.frameType != ZSTD_frame ||
          header.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN || header.frameContentSize == ZSTD_CONTENTSIZE_ERROR) {
        return shellkit::fail("a reference piece is not one zstd frame");
      }
      size = header.frameContentSize;
      largest_frame = std::max(largest_frame, static_cast<std::size_t>(piece.length));
    }
    if (size > delta::max_frame_content && piece.kind == delta::PieceKind::zstd) {
      return shellkit::fail("a reference frame declares more than the reference holds");
    }
    if (size > patch.reference_size - at[i]) {
      return shellkit::fail(piece.kind == delta::PieceKind::zstd ? "a reference frame declares more than the reference holds"
                                                                 : "the reference pieces hold more than the reference size");
    }
    at[i + 1] = at[i] + static_cast<std::size_t>(size);
  }
  if (at.back() != patch.reference_size) return shellkit::fail("the reference pieces hold less than the reference size");

  std::string reference(static_cast<std::size_t>(patch.reference_size), '\0');
  struct Decoder {
    ZstdDCtx dctx;
    std::string frame;
  };
  auto make_decoder = [&] { return Decoder{make_dctx(window_log_for(delta::max_frame_content)), std::string(largest_frame, '\0')}; };
  auto decode = [&](Decoder& d, std::size_t i) -> shellkit::Status {
    const delta::Piece& piece = patch.reference[i];
    char* into = reference.data() + at[i];
    const std::size_t size = at[i + 1] - at[i];
    if (piece.kind == delta::PieceKind::raw) return base.read(piece.offset, into, size);
    const auto length = static_cast<std::size_t>(piece.length);
    if (auto r = base.read(piece.offset, d.frame.data(), length); !r) return r.error();
    if (ZSTD_findFrameCompressedSize(d.frame.data(), length) != length) {
      return shellkit::fail("a reference piece is not one zstd frame");
    }
    const std::size_t n = ZSTD_decompressDCtx(d.dctx.get(), into, size, d.frame.data(), length);
    if (ZSTD_isError(n)) return zstd_error(n);
    if (n != size) return shellkit::fail("a reference frame decodes to fewer bytes than it declares");
    return {};
  };
  if (auto r = for_each_parallel(patch.reference.size(), threads_for(patch.reference.size()), make_decoder, decode); !r) {
    return r.error();
  }
  return reference;
}

// Encodes (the reference) or decodes (the payload) the code regions of `stream` in place, a
// few regions at a time on their own threads: exception tables, which read the code and frame
// tables as they stand in the program, before the rest when encoding and after it when
// decoding.
shellkit::Status filter_code(const delta::Patch& patch, delta::Stream stream, std::string& bytes) {
  const bool encode = stream == delta::Stream::reference;
  const std::span<unsigned char> all(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  for (const bool tables_phase : {encode, !encode}) {
    std::vector<const delta::CodeRegion*> regions;
    for (const delta::CodeRegion& r : patch.code) {
      if (r.stream == stream && (r.form == delta::RegionForm::except_table) == tables_phase) regions.push_back(&r);
    }
    std::optional<delta::ExceptContext> context;
    if (tables_phase) context.emplace(patch, stream, all);
    struct NoState {};
    auto run = [&](NoState&, std::size_t i) -> shellkit::Status {
      const delta::CodeRegion& r = *regions[i];
      const delta::ExceptContext* tables = context ? &*context : nullptr;
      if (encode) {
        delta::encode_region(patch, r, all, tables);
      } else if (!delta::decode_region(patch, r, all, tables)) {
        return shellkit::fail("a code region of the patch's payload does not decode");
      }
      return {};
    };
    if (auto r = for_each_parallel(regions.size(), threads_for(regions.size()), [] { return NoState{}; }, run); !r) {
      return r;
    }
  }
  return {};
}

// The payload's LZMA2 stream decoded with the reference as its preset dictionary. The decoder
// copies that into its own dictionary (of the patch's size: at most the reference and the
// payload together), so the reference goes before the payload is decoded.
shellkit::Result<std::string> decode_lzma_payload(const delta::Patch& patch, std::string& reference,
                                                  const PatchLimits& limits) {
  const unsigned window_log = std::min(limits.max_window_log, 63u);
  if (window_log < 63 && patch.dictionary > (std::uint64_t{1} << window_log)) {
    return shellkit::fail("the patch needs a window of 2^" + std::to_string(window_log_for(patch.dictionary)) +
                          " bytes, more than 2^" + std::to_string(window_log));
  }
  if (reference.size() > UINT32_MAX) return shellkit::fail("the patch's reference is too large for its dictionary");
  lzma_options_lzma options{};
  options.dict_size = patch.dictionary;
  options.preset_dict = reference.empty() ? nullptr : reinterpret_cast<const std::uint8_t*>(reference.data());
  options.preset_dict_size = static_cast<std::uint32_t>(reference.size());
  const lzma_filter filters[] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  struct Decoder {
    lzma_stream stream = LZMA_STREAM_INIT;
    ~Decoder() { lzma_end(&stream); }
  } decoder;
  if (const lzma_ret r = lzma_raw_decoder(&decoder.stream, filters); r != LZMA_OK) {
    if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
    return shellkit::fail("the patch's payload cannot be decoded with its dictionary");
  }
  std::string().swap(reference);
  std::string payload(static_cast<std::size_t>(patch.payload_size), '\0');
  decoder.stream.next_in = reinterpret_cast<const std::uint8_t*>(patch.payload_frame.data());
  decoder.stream.avail_in = patch.payload_frame.size();
  decoder.stream.next_out = reinterpret_cast<std::uint8_t*>(payload.data());
  decoder.stream.avail_out = payload.size();
  const lzma_ret r = lzma_code(&decoder.stream, LZMA_FINISH);
  if (r == LZMA_MEM_ERROR) throw std::bad_alloc();
  if (r != LZMA_STREAM_END || decoder.stream.avail_in != 0 || decoder.stream.avail_out != 0) {
    return shellkit::fail("the patch's payload is not one LZMA2 stream of the payload size");
  }
  return payload;
}

// The payload decoded against the reference (which the LZMA2 decoder drops early).
shellkit::Result<std::string> decode_payload(const delta::Patch& patch, std::string& reference,
                                             const PatchLimits& limits) {
  if (patch.coding == delta::PayloadCoding::lzma2) return decode_lzma_payload(patch, reference, limits);
  const std::string_view frame = patch.payload_frame;
  ZSTD_frameHeader header{};
  if (ZSTD_findFrameCompressedSize(frame.data(), frame.size()) != frame.size() ||
      ZSTD_getFrameHeader(&header, frame.data(), frame.size()) != 0 || header.frameType != ZSTD_frame) {
    return shellkit::fail("the patch's payload is not one complete zstd frame");
  }
  if (header.frameContentSize != patch.payload_size) {
    return shellkit::fail("the patch's payload does not declare the payload size");
  }
  const unsigned window_log = std::min(limits.max_window_log, window_log_for(reference.size() + patch.payload_size));
  if (window_log < 63 && header.windowSize > (std::uint64_t{1} << window_log)) {
    return shellkit::fail("the patch needs a window of 2^" + std::to_string(window_log_for(header.windowSize)) +
                          " bytes, more than 2^" + std::to_string(window_log));
  }
  auto dctx = make_dctx(window_log);
  // The reference is used in place, not copied.
  if (auto r = ZSTD_DCtx_refPrefix(dctx.get(), reference.data(), reference.size()); ZSTD_isError(r)) return zstd_error(r);
  std::string payload(static_cast<std::size_t>(patch.payload_size), '\0');
  const std::size_t n = ZSTD_decompressDCtx(dctx.get(), payload.data(), payload.size(), frame.data(), frame.size());
  if (ZSTD_isError(n)) return zstd_error(n);
  if (n != payload.size()) return shellkit::fail("the patch's payload decodes to fewer bytes than it declares");
  return payload;
}

struct Recompression {
  const char* content;
  std::size_t content_size;
  char* into;
  std::size_t size;
};

// How many threads recompress: as for any jobs, and with their compression contexts together
// no larger than the rebuilt file, so that the memory the rebuild takes stays a small multiple
// of the changed frames whatever the level.
unsigned recompress_threads(const std::vector<Recompression>& jobs, int level, std::uint64_t output_size) {
  std::size_t content = 0;
  for (const Recompression& job : jobs) content = std::max(content, job.content_size);
  const std::size_t context = ZSTD_estimateCCtxSize_usingCParams(ZSTD_getCParams(level, content, 0));
  const std::size_t by_memory = context ? static_cast<std::size_t>(output_size / context) : 1;
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(threads_for(jobs.size()), by_memory)));
}

// Compresses every job into its place.
shellkit::Status recompress(const std::vector<Recompression>& jobs, int level, std::uint64_t output_size) {
  std::size_t largest = 0;
  for (const Recompression& job : jobs) largest = std::max(largest, job.content_size);
  struct Compressor {
    ZstdCCtx cctx;
    std::string room;
  };
  auto make_compressor = [&] {
    ZstdCCtx cctx(ZSTD_createCCtx());
    if (!cctx) throw std::bad_alloc();
    // The room the maker compressed into: with less, the encoder may choose other block
    // forms near the end and the bytes differ.
    return Compressor{std::move(cctx), std::string(ZSTD_compressBound(largest), '\0')};
  };
  auto compress = [&](Compressor& c, std::size_t i) -> shellkit::Status {
    const Recompression& job = jobs[i];
    const std::size_t n = ZSTD_compressCCtx(c.cctx.get(), c.room.data(), ZSTD_compressBound(job.content_size),
                                            job.content, job.content_size, level);
    if (ZSTD_isError(n) || n != job.size) {
      return shellkit::fail("a recompressed frame does not come out as recorded (another libzstd than the release's?)");
    }
    std::memcpy(job.into, c.room.data(), n);
    return {};
  };
  return for_each_parallel(jobs.size(), recompress_threads(jobs, level, output_size), make_compressor, compress);
}

// The payload, decoded against the reference and with its code decoded back (the label tables
// read from the reference on the way).
shellkit::Result<std::string> payload_of(const BaseFile& base, delta::Patch& patch, const PatchLimits& limits) {
  auto reference = build_reference(base, patch);
  if (!reference) return reference.error();
  if (auto r = delta::resolve_labels(patch, *reference); !r) return r.error();
  if (auto r = filter_code(patch, delta::Stream::reference, *reference); !r) return r.error();
  auto payload = decode_payload(patch, *reference, limits);
  if (!payload) return payload.error();
  std::string().swap(*reference);
  if (auto r = filter_code(patch, delta::Stream::payload, *payload); !r) return r.error();
  return payload;
}

// `bytes` into the sink, in pieces of at most read_chunk, as copies go.
shellkit::Status write_in_pieces(std::string_view bytes, const RebuildSink& sink) {
  for (; !bytes.empty(); bytes.remove_prefix(std::min(bytes.size(), read_chunk))) {
    if (auto r = sink.write(bytes.substr(0, read_chunk)); !r) return r;
  }
  return {};
}

// Exactly `n` bytes of the base from `offset` into the sink, a buffer at a time.
shellkit::Status copy_base(const BaseFile& base, std::uint64_t offset, std::uint64_t n, std::string& buffer,
                           const RebuildSink& sink) {
  while (n > 0) {
    if (buffer.empty()) buffer.resize(read_chunk);
    const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(n, buffer.size()));
    if (auto r = base.read(offset, buffer.data(), part); !r) return r;
    if (auto r = sink.write(std::string_view(buffer.data(), part)); !r) return r;
    offset += part;
    n -= part;
  }
  return {};
}

// The rebuilt file into the sink, in order: the zstd segments are compressed again a batch at
// a time (the next batch_bytes of recorded lengths), then that part of the file goes out.
shellkit::Status write_output(const BaseFile& base, const delta::Patch& patch, std::string_view payload,
                              const RebuildSink& sink) {
  if (auto begun = sink.begin(patch.output_size); !begun) return begun;
  const std::vector<delta::Segment>& segments = patch.segments;
  std::string compressed, buffer;
  std::size_t next = 0, from = 0;  // the first segment not written, and where its content starts
  while (next < segments.size()) {
    std::size_t stop = next, size = 0;
    for (; stop < segments.size(); ++stop) {
      if (segments[stop].kind != delta::SegmentKind::zstd) continue;
      const auto length = static_cast<std::size_t>(segments[stop].length);
      if (size > 0 && size + length > batch_bytes) break;
      size += length;
    }
    compressed.resize(size);
    std::vector<Recompression> jobs;
    for (std::size_t i = next, at = 0, content_at = from; i < stop; ++i) {
      const delta::Segment& s = segments[i];
      if (s.kind == delta::SegmentKind::zstd) {
        jobs.push_back({payload.data() + content_at, static_cast<std::size_t>(s.content), compressed.data() + at,
                        static_cast<std::size_t>(s.length)});
        at += static_cast<std::size_t>(s.length);
      }
      content_at += static_cast<std::size_t>(s.content);
    }
    if (auto r = recompress(jobs, patch.level, patch.output_size); !r) return r;
    for (std::size_t at = 0; next < stop; ++next) {
      const delta::Segment& s = segments[next];
      const auto length = static_cast<std::size_t>(s.length);
      shellkit::Status written;
      switch (s.kind) {
        case delta::SegmentKind::copy:
          written = copy_base(base, s.offset, s.length, buffer, sink);
          break;
        case delta::SegmentKind::raw:
          written = write_in_pieces(payload.substr(from, length), sink);
          break;
        case delta::SegmentKind::zstd:
          written = write_in_pieces(std::string_view(compressed.data() + at, length), sink);
          at += length;
          break;
      }
      if (!written) return written;
      from += static_cast<std::size_t>(s.content);
    }
  }
  return {};
}

}  // namespace

unsigned window_log_for(std::size_t size) {
  unsigned log = 10;
  while (log < 63 && (std::size_t{1} << log) < size) ++log;
  return log;
}

shellkit::Result<BaseFile> BaseFile::open(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO put at the path must not wait for a writer.
  shellkit::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return shellkit::fail(shellkit::os_error_text(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return shellkit::fail(shellkit::os_error_text(errno));
  if (!S_ISREG(st.st_mode)) return shellkit::fail("the install path is not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return shellkit::fail("the install path holds more than " + std::to_string(max_bytes) + " bytes");
  }
  BaseFile base;
  base.fd_ = std::move(fd);
  base.size_ = static_cast<std::uint64_t>(st.st_size);
  return base;
}

BaseFile BaseFile::in_memory(std::string_view bytes) {
  BaseFile base;
  base.bytes_ = bytes;
  base.size_ = bytes.size();
  return base;
}

shellkit::Status BaseFile::read(std::uint64_t offset, char* into, std::size_t n) const {
  if (offset > size_ || n > size_ - offset) return shellkit::fail("a read beyond the end of the base file");
  if (!fd_) {
    std::memcpy(into, bytes_.data() + offset, n);
    return {};
  }
  while (n > 0) {
    const ssize_t got = ::pread(fd_.get(), into, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return shellkit::fail(shellkit::os_error_text(errno));
    if (got == 0) return shellkit::fail("the install path shrank while it was read");
    into += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return {};
}

shellkit::Result<std::string> base_hash(const BaseFile& base) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, delta::hash_bytes);
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(read_chunk, base.size())), '\0');
  for (std::uint64_t at = 0; at < base.size();) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), base.size() - at));
    if (auto r = base.read(at, chunk.data(), n); !r) return r.error();
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(chunk.data()), n);
    at += n;
  }
  std::string hash(delta::hash_bytes, '\0');
  crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(hash.data()), hash.size());
  return hash;
}

RebuildSink fd_sink(int fd) {
  RebuildSink sink;
  sink.begin = [](std::uint64_t) -> shellkit::Status { return {}; };
  sink.write = [fd](std::string_view piece) -> shellkit::Status {
    while (!piece.empty()) {
      const ssize_t n = ::write(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return shellkit::fail(shellkit::os_error_text(errno));
      if (n == 0) return shellkit::fail("the file takes no more bytes");
      piece.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  };
  return sink;
}

shellkit::Status apply_patch(const BaseFile& base, std::string_view bytes, const PatchLimits& limits,
                             const RebuildSink& sink) {
  auto patch = delta::parse(bytes, delta::Limits{limits.max_output});
  if (!patch) return patch.error();
  if (patch->base_size != base.size()) return shellkit::fail("the patch is for another file than the one installed");
  if (patch->level != 0 && patch->zstd_version != ZSTD_versionNumber()) {
    return shellkit::fail("the patch was made with libzstd " + delta::zstd_version_text(patch->zstd_version) +
                          ", not " + ZSTD_versionString());
  }
  // The base's hash is computed beside the payload, which reads the same file; it is checked
  // before anything goes to the sink.
  shellkit::Result<std::string> hash = shellkit::fail("the base file was not hashed");
  auto hash_base = [&]() noexcept {
    try {
      hash = base_hash(base);
    } catch (...) {
      hash = shellkit::Error{};  // failed, whatever the text
    }
  };
  std::thread hasher;
  try {
    hasher = std::thread(hash_base);
  } catch (const std::system_error&) {
    hash_base();
  }
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{hasher};
  auto payload = payload_of(base, *patch, limits);
  if (hasher.joinable()) hasher.join();
  if (!hash || std::memcmp(hash->data(), patch->base_hash.data(), delta::hash_bytes) != 0) {
    return shellkit::fail("the patch is for another file than the one installed");
  }
  if (!payload) return payload.error();
  return write_output(base, *patch, *payload, sink);
}

shellkit::Result<std::string> apply_patch(const BaseFile& base, std::string_view bytes, const PatchLimits& limits) {
  std::string out;
  RebuildSink sink;
  sink.begin = [&](std::uint64_t size) -> shellkit::Status {
    out.reserve(static_cast<std::size_t>(size));  // once the reference has gone
    return {};
  };
  sink.write = [&](std::string_view piece) -> shellkit::Status {
    out.append(piece);
    return {};
  };
  if (auto done = apply_patch(base, bytes, limits, sink); !done) return done.error();
  return out;
}

}  // namespace ormi::updates
