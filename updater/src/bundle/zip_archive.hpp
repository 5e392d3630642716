#pragma once
// A read-only ZIP archive reader: the central directory, and entries streamed through bounded
// buffers (stored, deflate, bzip2, zstd) with their CRC-32 checked at the end.
//
// Failures are description texts that the bundle code relays as FlashError help:
// "invalid Zip archive: <detail>", "specified file not found in archive",
// "unsupported Zip archive: Password required to decrypt file",
// "unsupported Zip archive: Compression method not supported", "Invalid checksum", and
// operating-system errors as "<description> (os error N)".
//
// An Archive is one open file handle; it is movable and closes the file when destroyed. One
// Archive may be read by one thread at a time; an EntryReader must not outlive its Archive.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.hpp"

namespace velmora::zip {

using Error = std::string;

struct EntryInfo {
  std::string name;  // raw bytes as stored; see name_text()
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;

  bool encrypted() const { return (flags & 1U) != 0; }
  // The name as UTF-8 text; ill-formed bytes become U+FFFD.
  std::string name_text() const;
};

namespace detail {
class Decoder;
}

// Streams one entry's content. read() gives 0 once the end is reached and the size and the
// CRC-32 have been verified; any fault is an Error and ends the stream.
class EntryReader {
 public:
  EntryReader(EntryReader&&) noexcept;
  EntryReader& operator=(EntryReader&&) noexcept;
  ~EntryReader();

  std::expected<std::size_t, Error> read(std::span<char> out);
  const EntryInfo& info() const { return *info_; }

 private:
  friend class Archive;
  EntryReader(files::Handle file, const EntryInfo& info, std::uint64_t data_offset,
              std::unique_ptr<detail::Decoder> decoder);
  std::expected<std::size_t, Error> fill_input();
  std::expected<std::size_t, Error> finish(std::size_t produced);

  files::Handle file_;  // owned by the Archive
  const EntryInfo* info_;
  std::uint64_t next_offset_;  // file offset of the next compressed byte to read
  std::uint64_t remaining_;    // compressed bytes not yet read from the file
  std::vector<unsigned char> input_;
  std::size_t input_begin_ = 0;
  std::size_t input_end_ = 0;
  std::unique_ptr<detail::Decoder> decoder_;
  std::uint32_t crc_ = 0;
  std::uint64_t produced_ = 0;
  bool done_ = false;
  bool failed_ = false;
};

class Archive {
 public:
  // Which step of opening failed: the file itself, or reading it as a ZIP archive.
  enum class OpenStage { file, archive };
  struct OpenError {
    OpenStage stage;
    Error description;
  };

  // Opens the file (a relative path is taken from the current folder) and reads the
  // central directory.
  static std::expected<Archive, OpenError> open(std::string_view path);

  Archive(Archive&&) noexcept;
  Archive& operator=(Archive&&) noexcept;
  ~Archive();

  // Every entry, in central directory order (folders included).
  const std::vector<EntryInfo>& entries() const { return entries_; }

  // The first entry whose stored name equals `name` byte for byte.
  std::expected<EntryReader, Error> open_entry(std::string_view name) const;
  std::expected<EntryReader, Error> open_entry(std::size_t index) const;

 private:
  Archive(files::UniqueFd file, std::vector<EntryInfo> entries, std::uint64_t data_end);

  files::UniqueFd file_;
  std::vector<EntryInfo> entries_;
  std::uint64_t data_end_ = 0;  // where entry data must stop: the start of the directory
};

// Reads the rest of an entry into memory; an entry whose recorded size exceeds `max_size`
// fails before anything is read.
std::expected<std::string, Error> read_all(EntryReader& reader, std::uint64_t max_size);

}  // namespace velmora::zip
