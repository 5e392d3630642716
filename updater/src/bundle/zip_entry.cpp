/*
 * Streams one ZIP entry out of its file as decompressed bytes and checks the result against the
 * recorded size and CRC-32. EntryReader::read refills its input buffer through fill_input when it
 * is used up, runs the decoder on it, updates the running checksum and leaves the last checks to
 * finish. The file offset, buffer limits and checksum live in the reader, so an entry is read
 * once, from front to back. read_all repeats read until it returns 0 and collects the content in a
 * string.
 */
#include <algorithm>
#include <utility>

#include <zlib.h>

#include "bundle/zip_archive.hpp"
#include "bundle/zip_decoders.hpp"
#include "bundle/zip_io.hpp"
#include "platform/os_error.hpp"

namespace velmora::zip {

namespace detail {

std::expected<void, std::string> read_at(files::Handle file, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  // One call may deliver fewer bytes than asked for, so the loop goes on from where it stopped.
  // Zero bytes while some are still wanted means the file has ended; a size of 0 succeeds without
  // reading.
  while (size > 0) {
    auto n = files::read_at(file, offset, p, size);
    if (!n) return std::unexpected(os_error_text(n.error()));
    if (*n == 0) return std::unexpected(invalid_archive("Unexpected end of file"));
    p += *n;
    size -= *n;
    offset += *n;
  }
  return {};
}

}  // namespace detail

namespace {
constexpr std::size_t input_chunk = 64 * 1024;
}

// Keeps a pointer to info, so the EntryInfo must outlive the reader. The buffer is never larger
// than the compressed data: 300 bytes for a 300-byte entry, 65,536 for one of 1 MiB.
EntryReader::EntryReader(files::Handle file, const EntryInfo& info, std::uint64_t data_offset,
                         std::unique_ptr<detail::Decoder> decoder)
    : file_(file),
      info_(&info),
      next_offset_(data_offset),
      remaining_(info.compressed_size),
      input_(static_cast<std::size_t>(std::min<std::uint64_t>(input_chunk, info.compressed_size))),
      decoder_(std::move(decoder)),
      crc_(static_cast<std::uint32_t>(crc32(0L, Z_NULL, 0))) {}

EntryReader::EntryReader(EntryReader&&) noexcept = default;
EntryReader& EntryReader::operator=(EntryReader&&) noexcept = default;
EntryReader::~EntryReader() = default;

// Overwrites the buffer from its start, so it may run only once all buffered input is consumed. A
// 150,000-byte entry arrives as 65,536, 65,536 and 18,928 bytes. Offset and remainder move only
// after a successful read.
std::expected<std::size_t, Error> EntryReader::fill_input() {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, input_.size()));
  if (auto r = detail::read_at(file_, next_offset_, input_.data(), n); !r) return std::unexpected(r.error());
  next_offset_ += n;
  remaining_ -= n;
  input_begin_ = 0;
  input_end_ = n;
  return n;
}

std::expected<std::size_t, Error> EntryReader::finish(std::size_t produced) {
  done_ = true;
  // read() has already refused any excess, so a difference here can only mean too few bytes.
  if (produced_ != info_->uncompressed_size)
    return std::unexpected(detail::invalid_archive("Entry is shorter than its recorded size"));
  if (crc_ != info_->crc32) return std::unexpected(Error("Invalid checksum"));
  return produced;
}

std::expected<std::size_t, Error> EntryReader::read(std::span<char> out) {
  if (failed_) return std::unexpected(detail::invalid_archive("Entry read again after a failure"));
  // An empty buffer also gives 0, so only a 0 for a non-empty buffer tells the caller that the
  // entry has ended.
  if (done_ || out.empty()) return 0;
  // The lambda gathers the error returns in one place, so that each of them sets failed_ below.
  auto result = [&]() -> std::expected<std::size_t, Error> {
    for (;;) {
      if (input_begin_ == input_end_ && remaining_ > 0) {
        if (auto r = fill_input(); !r) return std::unexpected(r.error());
      }
      const std::span<const unsigned char> in(input_.data() + input_begin_, input_end_ - input_begin_);
      // Runs even when no input is left, because the decoder may still hold output or may only now
      // report its end. remaining_ is read after the refill, so it is 0 exactly when this buffer
      // holds the last of the input.
      auto step = decoder_->run(in, remaining_ == 0, out);
      if (!step) return std::unexpected(step.error());
      input_begin_ += step->consumed;
      if (step->produced > 0) {
        crc_ = static_cast<std::uint32_t>(
            crc32(crc_, reinterpret_cast<const unsigned char*>(out.data()), static_cast<uInt>(step->produced)));
        produced_ += step->produced;
        if (produced_ > info_->uncompressed_size)
          return std::unexpected(detail::invalid_archive("Entry is larger than its recorded size"));
      }
      // The last piece is handed out only after size and checksum match; the following read
      // returns 0.
      if (step->finished) return finish(step->produced);
      if (step->produced > 0) return step->produced;
      // Neither progress nor a fault: a decoder stuck on its input would loop forever.
      if (step->consumed == 0 && !in.empty())
        return std::unexpected(detail::invalid_archive("Compressed data does not progress"));
      if (step->consumed == 0 && remaining_ == 0)
        return std::unexpected(detail::invalid_archive("Unexpected end of compressed data"));
    }
  }();
  if (!result) failed_ = true;
  return result;
}

std::expected<std::string, Error> read_all(EntryReader& reader, std::uint64_t max_size) {
  // The recorded size is checked before memory is reserved for it, and read() then keeps the real
  // output from exceeding that size.
  if (reader.info().uncompressed_size > max_size)
    return std::unexpected("Entry is larger than the limit of " + std::to_string(max_size) + " bytes");
  std::string content;
  content.resize(static_cast<std::size_t>(reader.info().uncompressed_size));
  std::size_t filled = 0;
  char spare[1];
  for (;;) {
    // Once the recorded size is filled, one more read verifies the end and the checksum.
    std::span<char> room = filled < content.size() ? std::span<char>(content.data() + filled, content.size() - filled)
                                                   : std::span<char>(spare, 1);
    auto n = reader.read(room);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  return content;
}

}  // namespace velmora::zip
