#include "flash/builtin/image_payload.hpp"

#include <md5_hash.h>
#include <zlib.h>

#include <array>

namespace velmora {
namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Streams bytes into one zlib stream and gives up as soon as the stream is no smaller than
// `limit`. Without `keep` it only counts the stream's bytes, which costs zlib's own state and
// one chunk; with it the stream is kept, in memory reserved for `keep` bytes.
class Compressor {
 public:
  Compressor(std::uint64_t limit, std::optional<std::uint64_t> keep) : limit_(limit), keep_(keep.has_value()) {
    // Level 9, as the boards' loaders are used to; their inflater takes any level.
    ok_ = limit > 0 && deflateInit(&stream_, 9) == Z_OK;
    if (ok_ && keep) out_.reserve(static_cast<std::size_t>(*keep));
  }
  ~Compressor() { deflateEnd(&stream_); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void feed(const std::uint8_t* data, std::size_t size, bool last) {
    if (!ok_) return;
    stream_.next_in = const_cast<Bytef*>(data);  // zlib's interface is not const
    stream_.avail_in = static_cast<uInt>(size);
    std::array<std::uint8_t, kChunk> buffer{};
    do {
      stream_.next_out = buffer.data();
      stream_.avail_out = static_cast<uInt>(buffer.size());
      const int rc = deflate(&stream_, last ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t made = buffer.size() - stream_.avail_out;
      if (rc == Z_STREAM_ERROR || made_ + made >= limit_) {
        give_up();
        return;
      }
      made_ += made;
      if (keep_) out_.insert(out_.end(), buffer.data(), buffer.data() + made);
    } while (stream_.avail_out == 0);
  }

  // The stream's length, once fed to the end; nothing when it would not be smaller.
  std::optional<std::uint64_t> size() const { return ok_ ? std::optional(made_) : std::nullopt; }
  std::optional<std::vector<std::uint8_t>> result() {
    if (!ok_ || !keep_) return std::nullopt;
    return std::move(out_);
  }

 private:
  void give_up() {
    ok_ = false;
    out_ = {};
  }

  z_stream stream_{};
  std::uint64_t limit_;
  bool keep_;
  bool ok_ = false;
  std::uint64_t made_ = 0;
  std::vector<std::uint8_t> out_;
};

// Feeds the padded image to `compressor` chunk by chunk, and to `md5` when given.
std::expected<void, int> pass(const ImageSource& image, Compressor& compressor, MD5Context* md5) {
  std::vector<std::uint8_t> chunk(kChunk);
  const std::uint64_t size = image.padded_size();
  for (std::uint64_t at = 0; at < size || (at == 0 && size == 0);) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - at));
    if (auto read = image.read(at, {chunk.data(), n}); !read) return std::unexpected(read.error());
    if (md5 != nullptr) MD5Update(md5, chunk.data(), static_cast<unsigned>(n));
    at += n;
    compressor.feed(chunk.data(), n, at == size);
    if (size == 0) break;
  }
  return {};
}

}  // namespace

std::string md5_text(const std::array<std::uint8_t, 16>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : digest) {
    text.push_back(kDigits[b >> 4]);
    text.push_back(kDigits[b & 0xF]);
  }
  return text;
}

// Two passes where compressing pays: the first only measures the stream, so an image that does
// not compress costs no memory of its size; the second keeps a stream known to be smaller,
// which is then the whole cost (sent from memory). One more deflate of the image against
// holding a stream as large as the image while finding out.
std::expected<ImagePayload, int> prepare_payload(const ImageSource& image, bool may_compress) {
  MD5Context md5;
  MD5Init(&md5);
  Compressor measure(may_compress ? image.padded_size() : 0, std::nullopt);
  if (auto done = pass(image, measure, &md5); !done) return std::unexpected(done.error());
  std::array<std::uint8_t, 16> digest{};
  MD5Final(digest.data(), &md5);
  ImagePayload payload{md5_text(digest), std::nullopt};
  if (const auto size = measure.size()) {
    Compressor keep(image.padded_size(), size);
    if (auto done = pass(image, keep, nullptr); !done) return std::unexpected(done.error());
    payload.compressed = keep.result();
  }
  return payload;
}

std::optional<std::vector<std::uint8_t>> compress_if_smaller(const std::vector<std::uint8_t>& bytes) {
  Compressor compressor(bytes.size(), bytes.size());
  compressor.feed(bytes.data(), bytes.size(), true);
  return compressor.result();
}

}  // namespace velmora
