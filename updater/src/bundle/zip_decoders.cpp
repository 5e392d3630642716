/*
 * Turns the compressed bytes of a ZIP entry into plain bytes, one piece per call, for four method
 * numbers. make_decoder picks the class by number, and ready turns a library state that could not
 * be set up into an error. The caller then calls run() over and over, and each Step says how much
 * input was used and how much output was written. Stream state stays in the decoder between calls,
 * so input must arrive in order, and bytes not consumed must be passed again. The three
 * library-backed decoders send their Step through check_truncated.
 */
#include "bundle/zip_decoders.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "bundle/zip_io.hpp"

namespace velmora::zip::detail {
namespace {

constexpr std::uint16_t method_stored = 0;
constexpr std::uint16_t method_deflate = 8;
constexpr std::uint16_t method_bzip2 = 12;
constexpr std::uint16_t method_zstd = 93;

// zlib and bzip2 count in 32-bit units; our buffers are far smaller, but stay safe.
unsigned clamp_u32(std::size_t n) { return static_cast<unsigned>(std::min<std::size_t>(n, UINT_MAX)); }

// Shared by the compressing decoders: all input used, room left for output, and still no end
// of stream means the data stops early.
std::expected<Step, std::string> check_truncated(Step step, std::span<const unsigned char> in, bool input_final,
                                                 std::span<char> out, const char* what) {
  // A full output buffer is no sign of truncation, because the library may still hold bytes to
  // write. For example, 10 final input bytes all used with 50 of 100 output bytes written is an
  // error, but with 100 of 100 written the step passes and the caller runs again.
  if (!step.finished && input_final && step.consumed == in.size() && step.produced < out.size())
    return std::unexpected(invalid_archive(std::string("Unexpected end of ") + what + " data"));
  return step;
}

class StoredDecoder final : public Decoder {
 public:
  std::expected<Step, std::string> run(std::span<const unsigned char> in, bool input_final,
                                       std::span<char> out) override {
    // With 100 final bytes and room for 60, the first call gives {60, 60, false} and the next, on
    // the other 40, gives {40, 40, true}. An empty final input finishes at once with nothing
    // written, which is how an empty entry ends.
    const std::size_t n = std::min(in.size(), out.size());
    // The guard keeps memcpy away from the null pointers an empty span may hold.
    if (n > 0) std::memcpy(out.data(), in.data(), n);
    return Step{n, n, input_final && n == in.size()};
  }
};

class InflateDecoder final : public Decoder {
 public:
  InflateDecoder() {
    // Negative window bits: raw deflate, as ZIP stores it (no zlib header).
    ok_ = inflateInit2(&stream_, -MAX_WBITS) == Z_OK;
  }
  ~InflateDecoder() override {
    if (ok_) inflateEnd(&stream_);
  }
  // The destructor frees the library state, so a copy would free the same state twice.
  InflateDecoder(const InflateDecoder&) = delete;
  InflateDecoder& operator=(const InflateDecoder&) = delete;

  bool ok() const { return ok_; }

  std::expected<Step, std::string> run(std::span<const unsigned char> in, bool input_final,
                                       std::span<char> out) override {
    stream_.next_in = const_cast<unsigned char*>(in.data());
    stream_.avail_in = clamp_u32(in.size());
    stream_.next_out = reinterpret_cast<unsigned char*>(out.data());
    stream_.avail_out = clamp_u32(out.size());
    const int rc = inflate(&stream_, Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call could make no progress, for instance on empty input.
    // It passes on as a step, and check_truncated or the caller decides whether the data has ended
    // early.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
      return std::unexpected(invalid_archive(std::string("Invalid deflate data (") +
                                             (stream_.msg != nullptr ? stream_.msg : "corrupt stream") + ")"));
    // zlib lowers the avail fields as it works, so the differences are the amounts used: 1000
    // bytes given with 200 left over means 800 consumed.
    Step step{in.size() - stream_.avail_in, out.size() - stream_.avail_out, rc == Z_STREAM_END};
    return check_truncated(step, in, input_final, out, "deflate");
  }

 private:
  z_stream stream_{};
  bool ok_ = false;
};

class Bzip2Decoder final : public Decoder {
 public:
  Bzip2Decoder() { ok_ = BZ2_bzDecompressInit(&stream_, 0, 0) == BZ_OK; }
  ~Bzip2Decoder() override {
    if (ok_) BZ2_bzDecompressEnd(&stream_);
  }
  Bzip2Decoder(const Bzip2Decoder&) = delete;
  Bzip2Decoder& operator=(const Bzip2Decoder&) = delete;

  bool ok() const { return ok_; }

  std::expected<Step, std::string> run(std::span<const unsigned char> in, bool input_final,
                                       std::span<char> out) override {
    // Reports whatever is passed after the end as consumed, so trailing bytes are dropped and the
    // caller sees a finished stream again.
    if (ended_) return Step{in.size(), 0, true};
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    stream_.avail_in = clamp_u32(in.size());
    stream_.next_out = out.data();
    stream_.avail_out = clamp_u32(out.size());
    const int rc = BZ2_bzDecompress(&stream_);
    // bzip2 answers BZ_OK even when a call makes no progress, so there is no counterpart to zlib's
    // Z_BUF_ERROR to let through here.
    if (rc != BZ_OK && rc != BZ_STREAM_END)
      return std::unexpected(invalid_archive("Invalid bzip2 data (error " + std::to_string(rc) + ")"));
    ended_ = rc == BZ_STREAM_END;
    Step step{in.size() - stream_.avail_in, out.size() - stream_.avail_out, ended_};
    return check_truncated(step, in, input_final, out, "bzip2");
  }

 private:
  bz_stream stream_{};
  bool ok_ = false;
  bool ended_ = false;  // bzip2 refuses calls after its end; remember it ourselves
};

class ZstdDecoder final : public Decoder {
 public:
  // A frame may ask for a window of up to 2 GiB; beyond 8 MiB it is refused, so that reading an
  // entry costs the same bounded memory whatever the method.
  static constexpr int max_window_log = 23;
  // The limit is a power of two: 1 << 23 is 8,388,608 bytes, or 8 MiB. The error text in run()
  // spells out that size, so both must change together.
  ZstdDecoder() : stream_(ZSTD_createDStream()) {
    if (stream_ != nullptr) ZSTD_DCtx_setParameter(stream_, ZSTD_d_windowLogMax, max_window_log);
  }
  // ZSTD_freeDStream accepts null, so a failed creation needs no check here.
  ~ZstdDecoder() override { ZSTD_freeDStream(stream_); }
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  bool ok() const { return stream_ != nullptr; }

  std::expected<Step, std::string> run(std::span<const unsigned char> in, bool input_final,
                                       std::span<char> out) override {
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out.data(), out.size(), 0};
    const std::size_t rc = ZSTD_decompressStream(stream_, &output, &input);
    // Tested before the general error check, which would catch this code too. The text lacks the
    // invalid-archive prefix because such an entry may be well formed and is refused only for its
    // memory use.
    if (ZSTD_getErrorCode(rc) == ZSTD_error_frameParameter_windowTooLarge)
      return std::unexpected(std::string("zstd window of the entry is larger than 8 MiB"));
    if (ZSTD_isError(rc) != 0U)
      return std::unexpected(invalid_archive(std::string("Invalid zstd data (") + ZSTD_getErrorName(rc) + ")"));
    // 0 means a frame ended and was flushed; another frame may follow in the same entry.
    frame_complete_ = rc == 0;
    // A finished frame alone does not finish the entry. If two frames follow each other, the first
    // ends with rc 0 but input.pos is still below in.size(), so finished stays false and the next
    // call starts on the second frame.
    const bool finished = frame_complete_ && input_final && input.pos == in.size();
    return check_truncated(Step{input.pos, output.pos, finished}, in, input_final, out, "zstd");
  }

 private:
  ZSTD_DStream* stream_;
  bool frame_complete_ = false;
};

// ok() is not part of Decoder, so the check has to happen while the concrete type is known. On
// failure the decoder is destroyed here, and its destructor copes with a state that was never set
// up.
template <typename D>
std::expected<std::unique_ptr<Decoder>, std::string> ready(std::unique_ptr<D> decoder) {
  if (!decoder->ok()) return std::unexpected(std::string("Out of memory for the decompressor"));
  return decoder;
}

}  // namespace

// Must name the same methods that make_decoder handles, since callers rely on it before asking for
// a decoder.
bool method_supported(std::uint16_t method) {
  return method == method_stored || method == method_deflate || method == method_bzip2 || method == method_zstd;
}

std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(std::uint16_t method) {
  switch (method) {
    case method_deflate:
      return ready(std::make_unique<InflateDecoder>());
    case method_bzip2:
      return ready(std::make_unique<Bzip2Decoder>());
    case method_zstd:
      return ready(std::make_unique<ZstdDecoder>());
    // Takes method_stored, and also any number without a case of its own, which is why the method
    // must have been checked beforehand. The stored decoder has no library state, so it skips
    // ready().
    default:
      return std::make_unique<StoredDecoder>();
  }
}

}  // namespace velmora::zip::detail
