/*
 * Builds a complete ZIP archive in memory from a list of entries, putting in the faults that an
 * entry or the options ask for. For one entry the data is compressed, then damaged, then
 * encrypted, and the resulting figures go into a Written record that both of its headers are made
 * from, so local and central header agree even about false figures. Local headers and payloads go
 * straight to the output, while central headers gather in a second string that follows the last
 * payload. The end records come last, because they state where that directory starts and how long
 * it is.
 */
#include "zip_writer.hpp"

#include <fstream>
#include <stdexcept>

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>

namespace velmora::testing {
namespace {

// Pushes the low byte first, whatever the host's byte order, and drops bits above 16. The wider
// writers build on it: put32 of 0x04034b50 gives the bytes 50 4B 03 04, which begin with "PK".
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}
void put64(std::string& out, std::uint64_t v) {
  put32(out, static_cast<std::uint32_t>(v));
  put32(out, static_cast<std::uint32_t>(v >> 32));
}

std::string deflate_raw(const std::string& data) {
  z_stream s{};
  // Negative window bits leave out the zlib header and trailer, since a ZIP entry holds the bare
  // deflate stream.
  deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single deflate call with Z_FINISH reaches Z_STREAM_END.
  std::string out(deflateBound(&s, static_cast<uLong>(data.size())), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate failed");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

std::string bzip2(const std::string& data) {
  // Room for data that grows under compression: 1000 bytes get 1000 + 10 + 600 = 1610. The call
  // then replaces size with the length really used.
  auto size = static_cast<unsigned>(data.size() + data.size() / 100 + 600);
  std::string out(size, '\0');
  if (BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()), static_cast<unsigned>(data.size()), 9,
                               0, 0) != BZ_OK)
    throw std::runtime_error("bzip2 failed");
  out.resize(size);
  return out;
}

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  // The result is a length or an error code in the same type, so it is checked before it can serve
  // as a size.
  if (ZSTD_isError(n) != 0U) throw std::runtime_error("zstd failed");
  out.resize(n);
  return out;
}

std::string compress(const FixtureEntry& e) {
  switch (e.method) {
    case Method::deflate:
      return deflate_raw(e.data);
    case Method::bzip2:
      return bzip2(e.data);
    case Method::zstd:
      return zstd(e.data);
    default:
      return e.data;  // stored, and methods the reader must refuse unread
  }
}

std::uint32_t crc_of(const std::string& data) {
  return static_cast<std::uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Traditional PKWARE encryption: three keys stirred by each plain byte.
class ZipCrypto {
 public:
  // The password is stirred in first, so the keys already depend on it when the first byte is
  // encrypted. They keep changing with the data, so an object serves for one payload.
  explicit ZipCrypto(const std::string& password) {
    for (char c : password) update(static_cast<unsigned char>(c));
  }
  std::string encrypt(const std::string& plain, std::uint32_t crc) {
    std::string header(12, '\0');
    // Fixed filler instead of random bytes keeps an archive the same from run to run. The values
    // wrap at 256: i = 7 gives 270, stored as 14.
    for (std::size_t i = 0; i < 11; ++i) header[i] = static_cast<char>(i * 37 + 11);
    header[11] = static_cast<char>(crc >> 24);  // lets a reader check the password
    std::string out;
    for (char c : header + plain) {
      const auto p = static_cast<unsigned char>(c);
      // The stream byte comes from the keys as they were before this plain byte; updating first
      // would give a stream that a reader cannot follow.
      out.push_back(static_cast<char>(p ^ stream_byte()));
      update(p);
    }
    return out;
  }

 private:
  unsigned char stream_byte() const {
    // Cut to 16 bits, the product below is at most 65535 * 65534 and still fits 32 bits.
    const std::uint32_t t = (keys_[2] | 2U) & 0xFFFFU;
    return static_cast<unsigned char>(((t * (t ^ 1U)) >> 8) & 0xFFU);
  }
  // The order matters: the second key takes the low byte of the new first key, and the third takes
  // the top byte of the new second key.
  void update(unsigned char c) {
    keys_[0] = crc_byte(keys_[0], c);
    keys_[1] = (keys_[1] + (keys_[0] & 0xFFU)) * 134775813U + 1U;
    keys_[2] = crc_byte(keys_[2], static_cast<unsigned char>(keys_[1] >> 24));
  }
  static std::uint32_t crc_byte(std::uint32_t crc, unsigned char c) {
    crc ^= c;
    // 0 - 1 is all ones and 0 - 0 is zero, so the polynomial is mixed in when the bit shifted out
    // is set, without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    return crc;
  }
  std::uint32_t keys_[3] = {0x12345678U, 0x23456789U, 0x34567890U};
};

struct Written {
  std::uint32_t crc = 0;
  std::uint64_t csize = 0;
  std::uint64_t usize = 0;
  std::uint64_t offset = 0;
  std::uint16_t flags = 0x0800;  // names are UTF-8
};

// In a 32-bit size or offset field this value sends the reader to the Zip64 record for the real
// figure.
constexpr std::uint32_t marker32 = 0xFFFFFFFFU;

// The compressed (and maybe encrypted or damaged) data, with the figures the headers record.
std::string payload_of(const FixtureEntry& e, Written& w) {
  // The CRC covers the plain data, before compression. The encryption header takes its check byte
  // from this same figure, so the two agree even when it is off by one.
  w.crc = crc_of(e.data) + (e.corrupt_crc ? 1U : 0U);
  // Signed arithmetic lets the delta shrink the size too: 10 bytes with a delta of -3 are recorded
  // as 7.
  w.usize = static_cast<std::uint64_t>(static_cast<std::int64_t>(e.data.size()) + e.size_delta);
  std::string payload = compress(e);
  // Inverts four bytes from one third on. Five bytes is the least that fits: 5 / 3 = 1 touches
  // indexes 1 to 4, while four bytes would run past the end.
  if (e.damage_data && payload.size() > 4)
    for (std::size_t i = payload.size() / 3; i < payload.size() / 3 + 4; ++i)
      payload[i] = static_cast<char>(~payload[i]);
  if (!e.password.empty()) payload = ZipCrypto(e.password).encrypt(payload, w.crc);
  if (!e.password.empty() || e.encrypted_flag_only) w.flags |= 1;
  // Taken after encryption, so it includes the 12 bytes of the encryption header.
  w.csize = payload.size();
  return payload;
}

// The fields local and central headers share, from "version needed" to the name length.
void common_fields(std::string& out, const FixtureEntry& e, const Written& w, bool zip64) {
  put16(out, zip64 ? 45 : 20);
  put16(out, w.flags);
  put16(out, static_cast<std::uint16_t>(e.method));
  put32(out, 0x00210000);  // 1980-01-01 00:00
  put32(out, w.crc);
  put32(out, zip64 ? marker32 : static_cast<std::uint32_t>(w.csize));
  put32(out, zip64 ? marker32 : static_cast<std::uint32_t>(w.usize));
  put16(out, static_cast<std::uint32_t>(e.name.size()));
}

void local_header(std::string& out, const FixtureEntry& e, const Written& w, bool zip64) {
  put32(out, 0x04034b50);
  common_fields(out, e, w, zip64);
  // 20 is the extra field's own 4-byte head plus two 8-byte sizes. The uncompressed size comes
  // first there, the reverse of the order in the common fields.
  put16(out, zip64 ? 20 : 0);
  out += e.name;
  if (zip64) {  // Zip64 extra field: both sizes
    put16(out, 1);
    put16(out, 16);
    put64(out, w.usize);
    put64(out, w.csize);
  }
}

void central_header(std::string& out, const FixtureEntry& e, const Written& w, bool zip64) {
  put32(out, 0x02014b50);
  put16(out, 0x0300 | (zip64 ? 45 : 20));  // made on Unix
  common_fields(out, e, w, zip64);
  put16(out, zip64 ? 28 : 0);
  put16(out, 0);                                                  // comment
  put16(out, 0);                                                  // disk
  put16(out, 0);                                                  // internal attributes
  // The upper half holds the Unix mode; 0x10 in the lower half is the DOS folder bit.
  put32(out, e.name.ends_with('/') ? 0x41ED0010U : 0x81A40000U);  // drwxr-xr-x / -rw-r--r--
  put32(out, zip64 ? marker32 : static_cast<std::uint32_t>(w.offset));
  out += e.name;
  if (zip64) {  // Zip64 extra field: both sizes and the header offset
    put16(out, 1);
    put16(out, 24);
    put64(out, w.usize);
    put64(out, w.csize);
    put64(out, w.offset);
  }
}

void end_records(std::string& out, std::uint64_t count, std::uint64_t dir_offset, std::uint64_t dir_size,
                 const ZipOptions& options) {
  if (options.zip64) {
    // Noted before the record is written, because the locator after it must point back to its
    // start.
    const std::uint64_t end64 = out.size();
    put32(out, 0x06064b50);
    // 44 = 2 + 2 for the versions, 4 + 4 for the disks and 4 * 8 for the counts, size and offset.
    put64(out, 44);  // size of the rest of this record
    put16(out, 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, dir_size);
    put64(out, dir_offset);
    put32(out, 0x07064b50);  // locator
    put32(out, 0);
    put64(out, end64);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
  put16(out, options.zip64 ? 0xFFFF : static_cast<std::uint32_t>(count));
  put32(out, options.zip64 ? marker32 : static_cast<std::uint32_t>(dir_size));
  put32(out, options.zip64 ? marker32 : static_cast<std::uint32_t>(dir_offset));
  // The length field has 16 bits, so a comment may have at most 65535 bytes.
  put16(out, static_cast<std::uint32_t>(options.comment.size()));
  out += options.comment;
}

}  // namespace

ZipWriter& ZipWriter::add(FixtureEntry entry) {
  entries_.push_back(std::move(entry));
  return *this;
}

ZipWriter& ZipWriter::add(std::string name, std::string data, Method method) {
  return add(FixtureEntry{std::move(name), std::move(data), method});
}

std::string ZipWriter::bytes(const ZipOptions& options) const {
  std::string out;
  std::string directory;
  for (const FixtureEntry& e : entries_) {
    Written w;
    // Read before the header is appended, so that it points at the header's first byte. payload_of
    // must also run before the header, since it fills in the sizes, CRC and flags.
    w.offset = out.size();
    const std::string payload = payload_of(e, w);
    local_header(out, e, w, options.zip64);
    out += payload;
    central_header(directory, e, w, options.zip64);
  }
  const std::uint64_t dir_offset = out.size();
  const std::uint64_t dir_size = directory.size();
  // The size was taken before the cut, so the end records still claim the whole directory: of 100
  // bytes 50 are written and 100 announced.
  if (options.cut_directory) directory.resize(directory.size() / 2);
  out += directory;
  end_records(out, entries_.size(), dir_offset, dir_size, options);
  return out;
}

void ZipWriter::write(const std::filesystem::path& path, const ZipOptions& options) const {
  write_file(path, bytes(options));
}

}  // namespace velmora::testing
