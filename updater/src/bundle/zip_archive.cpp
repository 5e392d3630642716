/*
 * Opens a ZIP file by reading it from the back: the end record gives the place of the central
 * directory, a Zip64 record may replace those numbers, and the directory is then read into a list
 * of EntryInfo. Archive keeps the open file, that list and the directory's start. open_entry
 * checks an entry's local header against that start before it builds an EntryReader on the same
 * file handle. Offsets and sizes come from the file, so each range is checked before it is read or
 * subtracted from.
 */
#include "bundle/zip_archive.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "bundle/zip_decoders.hpp"
#include "bundle/zip_io.hpp"
#include "platform/os_error.hpp"
#include "platform/text.hpp"

namespace velmora::zip {
namespace {

using detail::invalid_archive;
using detail::le16;
using detail::le32;
using detail::le64;

// Record signatures as little-endian numbers: 0x04034b50 stands in the file as the bytes 50 4b 03
// 04.
constexpr std::uint32_t sig_local = 0x04034b50;
constexpr std::uint32_t sig_central = 0x02014b50;
constexpr std::uint32_t sig_end = 0x06054b50;
constexpr std::uint32_t sig_end64 = 0x06064b50;
constexpr std::uint32_t sig_locator64 = 0x07064b50;
// Sizes of the fixed parts only. Names, extra fields and comments follow them, with lengths given
// inside the fixed part.
constexpr std::size_t end_size = 22;
constexpr std::size_t locator64_size = 20;
constexpr std::size_t end64_size = 56;
constexpr std::size_t central_size = 46;
constexpr std::size_t local_size = 30;
// The comment length is a 16-bit field, so the end record starts at most 65535 + 22 bytes before
// the end of the file.
constexpr std::size_t max_comment = 0xFFFF;

// Filled from the end record, then overwritten when a Zip64 record exists. Once read_end returns
// it, offset + size lies within limit.
struct Directory {
  std::uint64_t entries = 0;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // the directory must end before this offset
};

// Searches the tail of the file for the end-of-central-directory record; the last candidate
// whose comment fits inside the file wins, so a comment holding the signature cannot fool us.
std::expected<std::uint64_t, Error> find_end_record(files::Handle file, std::uint64_t file_size) {
  const std::uint64_t tail = std::min<std::uint64_t>(file_size, max_comment + end_size);
  if (tail < end_size) return std::unexpected(invalid_archive("Could not find central directory end"));
  std::vector<unsigned char> buf(static_cast<std::size_t>(tail));
  const std::uint64_t base = file_size - tail;
  if (auto r = detail::read_at(file, base, buf.data(), buf.size()); !r) return std::unexpected(r.error());
  // Starts one above the last possible position because the condition decrements before the body
  // runs. In a 22-byte file `pos` starts at 1 and the body sees 0.
  for (std::size_t pos = buf.size() - end_size + 1; pos-- > 0;) {
    if (le32(&buf[pos]) != sig_end) continue;
    // Bytes left over after the comment are tolerated; a comment running past the end of the file
    // is not.
    if (pos + end_size + le16(&buf[pos + 20]) <= buf.size()) return base + pos;
  }
  return std::unexpected(invalid_archive("Could not find central directory end"));
}

// Needs end_offset >= 20, which read_end checks, or the subtraction would wrap. The locator sits
// directly before the end record; without its signature the archive is plain ZIP and `dir` stays
// as it was.
std::expected<void, Error> read_zip64_end(files::Handle file, std::uint64_t end_offset, Directory& dir) {
  unsigned char loc[locator64_size];
  if (auto r = detail::read_at(file, end_offset - locator64_size, loc, sizeof loc); !r) return r;
  if (le32(loc) != sig_locator64) return {};
  const std::uint64_t at = le64(loc + 8);
  // The record must end where the locator starts or earlier. With end_offset 1000 the locator is
  // at 980, so `at` may be 924 at most. The first comparison keeps the subtraction in the second
  // from wrapping.
  if (at > end_offset - locator64_size || end_offset - locator64_size - at < end64_size)
    return std::unexpected(invalid_archive("Zip64 end of central directory lies outside the file"));
  unsigned char rec[end64_size];
  if (auto r = detail::read_at(file, at, rec, sizeof rec); !r) return r;
  if (le32(rec) != sig_end64) return std::unexpected(invalid_archive("Invalid Zip64 end of central directory"));
  if (le32(rec + 16) != 0 || le32(rec + 20) != 0)
    return std::unexpected(invalid_archive("Multi-disk archives are not supported"));
  dir.entries = le64(rec + 32);
  dir.size = le64(rec + 40);
  dir.offset = le64(rec + 48);
  // The directory now has to end before the Zip64 record. This also makes limit differ from the
  // end record's offset, which read_end takes as the sign that Zip64 values apply.
  dir.limit = at;
  return {};
}

std::expected<Directory, Error> read_end(files::Handle file, std::uint64_t file_size) {
  auto end_offset = find_end_record(file, file_size);
  if (!end_offset) return std::unexpected(end_offset.error());
  unsigned char rec[end_size];
  if (auto r = detail::read_at(file, *end_offset, rec, sizeof rec); !r) return std::unexpected(r.error());
  Directory dir{le16(rec + 10), le32(rec + 12), le32(rec + 16), *end_offset};
  const std::uint16_t disk = le16(rec + 4);
  const std::uint16_t dir_disk = le16(rec + 6);
  if (*end_offset >= locator64_size) {
    if (auto r = read_zip64_end(file, *end_offset, dir); !r) return std::unexpected(r.error());
  }
  // Checked only when no Zip64 record was used, since read_zip64_end has checked its own disk
  // numbers. 0xFFFF is let through as the marker for a value kept in a Zip64 record.
  if (dir.limit == *end_offset && ((disk != 0 && disk != 0xFFFF) || (dir_disk != 0 && dir_disk != 0xFFFF)))
    return std::unexpected(invalid_archive("Multi-disk archives are not supported"));
  // Compared by subtraction, since offset + size could overflow 64 bits. With limit 1000 and
  // offset 900, a size of 100 passes and 101 fails.
  if (dir.offset > dir.limit || dir.limit - dir.offset < dir.size)
    return std::unexpected(invalid_archive("Central directory lies outside the file"));
  return dir;
}

// Walks the directory through a bounded buffer, so a huge directory never sits in memory whole.
class DirectoryCursor {
 public:
  DirectoryCursor(files::Handle file, std::uint64_t offset, std::uint64_t size)
      : file_(file), next_(offset), left_(size) {}

  // Makes `n` bytes (at most 64 KiB) available at the cursor.
  std::expected<const unsigned char*, Error> need(std::size_t n) {
    // Unread bytes move to the front and the rest of the buffer is filled, so one file read serves
    // many headers. The move makes earlier pointers stale: callers must be done with one result
    // before they call need() again.
    if (end_ - begin_ < n) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      // Capped by left_, so nothing past the stated directory size is read, even if the file goes
      // on.
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size() - end_));
      if (end_ + want < n) return std::unexpected(invalid_archive("Central directory ends early"));
      if (auto r = detail::read_at(file_, next_, buf_.data() + end_, want); !r) return std::unexpected(r.error());
      next_ += want;
      left_ -= want;
      end_ += want;
    }
    const unsigned char* p = buf_.data() + begin_;
    begin_ += n;
    return p;
  }

 private:
  files::Handle file_;
  std::uint64_t next_;
  std::uint64_t left_;
  std::vector<unsigned char> buf_ = std::vector<unsigned char>(128 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Sizes and offset that do not fit the 32-bit fields live in the Zip64 extra field (id 1),
// in this order, each present only when its field holds the all-ones marker.
std::expected<void, Error> apply_zip64_extra(EntryInfo& e, const unsigned char* p, std::size_t size, bool usize64,
                                             bool csize64, bool offset64) {
  // Walks blocks of a 2-byte id, a 2-byte length and the data. A block longer than what is left
  // ends the walk without an error, and the 32-bit values then stay.
  for (std::size_t at = 0; at + 4 <= size;) {
    const std::uint16_t id = le16(p + at);
    const std::size_t len = le16(p + at + 2);
    at += 4;
    if (len > size - at) break;
    if (id == 1) {
      // Only marked values are stored, so positions shift. With uncompressed size and offset
      // marked, 16 bytes are needed and the offset is at byte 8, not 16.
      const std::size_t need = 8U * (static_cast<unsigned>(usize64) + csize64 + offset64);
      if (len < need) return std::unexpected(invalid_archive("Invalid Zip64 extra field"));
      const unsigned char* f = p + at;
      if (usize64) {
        e.uncompressed_size = le64(f);
        f += 8;
      }
      if (csize64) {
        e.compressed_size = le64(f);
        f += 8;
      }
      if (offset64) e.local_header_offset = le64(f);
      return {};
    }
    at += len;
  }
  return {};
}

std::expected<EntryInfo, Error> read_central_entry(DirectoryCursor& cur) {
  auto h = cur.need(central_size);
  if (!h) return std::unexpected(h.error());
  const unsigned char* p = *h;
  if (le32(p) != sig_central) return std::unexpected(invalid_archive("Invalid central directory header"));
  EntryInfo e;
  e.flags = le16(p + 8);
  e.method = le16(p + 10);
  e.crc32 = le32(p + 16);
  e.compressed_size = le32(p + 20);
  e.uncompressed_size = le32(p + 24);
  e.local_header_offset = le32(p + 42);
  // The lengths are taken before the next need(), which may overwrite the header `p` points to.
  const std::size_t name_len = le16(p + 28);
  const std::size_t extra_len = le16(p + 30);
  const std::size_t comment_len = le16(p + 32);
  auto name = cur.need(name_len);
  if (!name) return std::unexpected(name.error());
  e.name.assign(reinterpret_cast<const char*>(*name), name_len);
  auto extra = cur.need(extra_len);
  if (!extra) return std::unexpected(extra.error());
  // The markers are worked out before the call, so a value replaced inside it cannot change which
  // others are expected.
  auto ok = apply_zip64_extra(e, *extra, extra_len, e.uncompressed_size == 0xFFFFFFFF, e.compressed_size == 0xFFFFFFFF,
                              e.local_header_offset == 0xFFFFFFFF);
  if (!ok) return std::unexpected(ok.error());
  // The comment is not kept, but has to be stepped over to reach the next header.
  if (auto c = cur.need(comment_len); !c) return std::unexpected(c.error());
  return e;
}

std::expected<std::vector<EntryInfo>, Error> read_entries(files::Handle file, const Directory& dir) {
  std::vector<EntryInfo> entries;
  // A hostile count cannot make us reserve more than the directory could hold.
  entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(dir.entries, dir.size / central_size)));
  DirectoryCursor cur(file, dir.offset, dir.size);
  for (std::uint64_t i = 0; i < dir.entries; ++i) {
    auto e = read_central_entry(cur);
    if (!e) return std::unexpected(e.error());
    entries.push_back(std::move(*e));
  }
  return entries;
}

}  // namespace

// For showing only: open_entry compares the raw name, so text with replaced bytes need not find
// its entry.
std::string EntryInfo::name_text() const { return text::sanitize_utf8(name); }

std::expected<Archive, Archive::OpenError> Archive::open(std::string_view path) {
  auto opened = files::open_for_reading(path);
  if (!opened) return std::unexpected(OpenError{OpenStage::file, os_error_text(opened.error())});
  const files::Handle file = opened->file.get();
  auto dir = read_end(file, opened->size);
  if (!dir) return std::unexpected(OpenError{OpenStage::archive, dir.error()});
  auto entries = read_entries(file, *dir);
  if (!entries) return std::unexpected(OpenError{OpenStage::archive, entries.error()});
  // The directory's start becomes data_end_, the bound for local headers and entry data.
  return Archive(std::move(opened->file), std::move(*entries), dir->offset);
}

Archive::Archive(files::UniqueFd file, std::vector<EntryInfo> entries, std::uint64_t data_end)
    : file_(std::move(file)), entries_(std::move(entries)), data_end_(data_end) {}

Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::expected<EntryReader, Error> Archive::open_entry(std::string_view name) const {
  for (std::size_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].name == name) return open_entry(i);
  return std::unexpected(Error("specified file not found in archive"));
}

std::expected<EntryReader, Error> Archive::open_entry(std::size_t index) const {
  // The order matters: flags and method are judged from the directory alone, before the file is
  // touched.
  if (index >= entries_.size()) return std::unexpected(Error("specified file not found in archive"));
  const EntryInfo& e = entries_[index];
  if (e.encrypted()) return std::unexpected(Error("unsupported Zip archive: Password required to decrypt file"));
  if (!detail::method_supported(e.method))
    return std::unexpected(Error("unsupported Zip archive: Compression method not supported"));
  if (e.local_header_offset > data_end_ || data_end_ - e.local_header_offset < local_size)
    return std::unexpected(invalid_archive("Local file header lies outside the file"));
  unsigned char h[local_size];
  if (auto r = detail::read_at(file_.get(), e.local_header_offset, h, sizeof h); !r) return std::unexpected(r.error());
  if (le32(h) != sig_local) return std::unexpected(invalid_archive("Invalid local file header"));
  // The local header has its own name and extra lengths, which may differ from the directory's. A
  // header at 100 with an 8-byte name and no extra field puts the data at 138. The sum cannot
  // wrap, as the offset was just bounded by data_end_.
  const std::uint64_t data = e.local_header_offset + local_size + le16(h + 26) + le16(h + 28);
  if (data > data_end_ || data_end_ - data < e.compressed_size)
    return std::unexpected(invalid_archive("Entry data runs past the central directory"));
  auto decoder = detail::make_decoder(e.method);
  if (!decoder) return std::unexpected(decoder.error());
  // Sizes and CRC-32 come from the directory entry, not from the local header.
  return EntryReader(file_.get(), e, data, std::move(*decoder));
}

}  // namespace velmora::zip
