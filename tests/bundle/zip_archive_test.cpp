// The ZIP reader on real archives: every supported method, Zip64, and the faults it must turn
// into clean errors.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "bundle/zip_archive.hpp"
#include "bundle_fixture.hpp"

namespace velmora::testing {
namespace {

// Content that compresses, but not to nothing, and spans several read buffers.
std::string sample_content(std::size_t size) {
  std::string s;
  s.reserve(size);
  std::uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245U + 12345U;
    s.push_back(static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) & 0xFF : 'a' + (x >> 24) % 4));
  }
  return s;
}

std::expected<std::string, std::string> read_entry(const zip::Archive& archive, const std::string& name,
                                                   std::size_t chunk = 4096) {
  auto entry = archive.open_entry(name);
  if (!entry) return std::unexpected(entry.error());
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = entry->read(buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf, 0, *n);
  }
}

class ZipArchiveTest : public TempFolderTest {};

TEST_F(ZipArchiveTest, ReadsEveryMethodInChunksWithAndWithoutZip64) {
  const std::string big = sample_content(300 * 1024);
  ZipWriter writer;
  writer.add("stored.bin", big, Method::stored)
      .add("deflate.bin", big, Method::deflate)
      .add("bzip2.bin", big, Method::bzip2)
      .add("zstd.bin", big, Method::zstd)
      .add("empty.bin", "", Method::deflate)
      .add("folder/", "", Method::stored);
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "classic");
    writer.write(path("a.zip"), ZipOptions{.zip64 = zip64});
    auto archive = zip::Archive::open(path("a.zip").string());
    ASSERT_TRUE(archive) << archive.error().description;
    ASSERT_EQ(archive->entries().size(), 6U);
    EXPECT_EQ(archive->entries()[5].name, "folder/");
    for (const char* name : {"stored.bin", "deflate.bin", "bzip2.bin", "zstd.bin"}) {
      for (std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 20}) {
        auto content = read_entry(*archive, name, chunk);
        ASSERT_TRUE(content) << name << ": " << content.error();
        EXPECT_TRUE(*content == big) << name;
      }
    }
    EXPECT_EQ(read_entry(*archive, "empty.bin"), "");
  }
}

TEST_F(ZipArchiveTest, InfoZipAcceptsTheFixtureArchives) {
  ZipWriter writer;
  writer.add("a.txt", "plain", Method::stored).add("b.txt", sample_content(5000)).add("dir/c.bin", "bz", Method::bzip2);
  for (bool zip64 : {false, true}) {
    writer.write(path("plain.zip"), ZipOptions{.zip64 = zip64});
    const std::string cmd = "unzip -tqq '" + path("plain.zip").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << (zip64 ? "zip64" : "classic");
  }
  ZipWriter secret;
  secret.add(FixtureEntry{.name = "s.txt", .data = "hidden text", .password = "pw"});
  secret.write(path("secret.zip"));
  const std::string cmd = "unzip -tqq -P pw '" + path("secret.zip").string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "ZipCrypto fixture";
}

TEST_F(ZipArchiveTest, OpeningFailuresSayWhichStepFailed) {
  write_file(path("text.zip"), "just some text, not an archive\n");
  write_file(path("empty.zip"), "");
  ZipWriter writer;
  writer.add("a.bin", sample_content(2000)).add("b.bin", sample_content(3000));
  writer.write(path("cut.zip"), ZipOptions{.cut_directory = true});
  std::filesystem::create_directories(path("folder.zip"));
  struct Case {
    std::string file;
    zip::Archive::OpenStage stage;
    std::string description;
  };
  const Case cases[] = {
      {"missing.zip", zip::Archive::OpenStage::file, "No such file or directory (os error 2)"},
      {"folder.zip", zip::Archive::OpenStage::file, "Is a directory (os error 21)"},
      {"text.zip", zip::Archive::OpenStage::archive, "invalid Zip archive: Could not find central directory end"},
      {"empty.zip", zip::Archive::OpenStage::archive, "invalid Zip archive: Could not find central directory end"},
      {"cut.zip", zip::Archive::OpenStage::archive, "invalid Zip archive: Central directory lies outside the file"},
  };
  for (const Case& c : cases) {
    auto archive = zip::Archive::open(path(c.file).string());
    ASSERT_FALSE(archive) << c.file;
    EXPECT_EQ(archive.error().stage, c.stage) << c.file;
    EXPECT_EQ(archive.error().description, c.description) << c.file;
  }
}

TEST_F(ZipArchiveTest, EntryFailuresAreCleanErrors) {
  const std::string data = sample_content(200 * 1024);
  ZipWriter writer;
  writer.add(FixtureEntry{.name = "crc.bin", .data = data, .corrupt_crc = true})
      .add(FixtureEntry{.name = "secret.bin", .data = data, .password = "pw"})
      .add(FixtureEntry{.name = "flagged.bin", .data = data, .encrypted_flag_only = true})
      .add(FixtureEntry{.name = "lzma.bin", .data = data, .method = Method::lzma})
      .add(FixtureEntry{.name = "damaged.bin", .data = data, .damage_data = true})
      .add(FixtureEntry{.name = "damaged-bz.bin", .data = data, .method = Method::bzip2, .damage_data = true})
      .add(FixtureEntry{.name = "damaged-zst.bin", .data = data, .method = Method::zstd, .damage_data = true})
      .add(FixtureEntry{.name = "longer.bin", .data = data, .size_delta = 10})
      .add(FixtureEntry{.name = "shorter.bin", .data = data, .method = Method::zstd, .size_delta = -10})
      .add(FixtureEntry{.name = "stored-short.bin", .data = data, .method = Method::stored, .size_delta = -1});
  writer.write(path("faults.zip"));
  auto archive = zip::Archive::open(path("faults.zip").string());
  ASSERT_TRUE(archive) << archive.error().description;
  struct Case {
    std::string entry;
    std::string starts_with;
  };
  const Case cases[] = {
      {"crc.bin", "Invalid checksum"},
      {"secret.bin", "unsupported Zip archive: Password required to decrypt file"},
      {"flagged.bin", "unsupported Zip archive: Password required to decrypt file"},
      {"lzma.bin", "unsupported Zip archive: Compression method not supported"},
      {"absent.bin", "specified file not found in archive"},
      {"CRC.BIN", "specified file not found in archive"},  // exact names only
      {"damaged.bin", "invalid Zip archive: "},
      {"damaged-bz.bin", "invalid Zip archive: "},
      {"damaged-zst.bin", "invalid Zip archive: "},
      {"longer.bin", "invalid Zip archive: Entry is shorter than its recorded size"},
      {"shorter.bin", "invalid Zip archive: Entry is larger than its recorded size"},
      {"stored-short.bin", "invalid Zip archive: Entry is larger than its recorded size"},
  };
  for (const Case& c : cases) {
    auto content = read_entry(*archive, c.entry);
    ASSERT_FALSE(content) << c.entry;
    EXPECT_TRUE(content.error().starts_with(c.starts_with)) << c.entry << ": " << content.error();
  }
}

// Entry data that runs past the directory, or a file cut short, must fail, not read garbage.
TEST_F(ZipArchiveTest, DataOutsideTheArchiveIsRefused) {
  ZipWriter writer;
  writer.add("a.bin", sample_content(10000), Method::stored);
  std::string bytes = writer.bytes();
  // Claim a compressed size far beyond the data: central directory field at offset 20.
  const std::size_t dir = bytes.find("PK\x01\x02");
  bytes[dir + 23] = '\x7f';
  write_file(path("past.zip"), bytes);
  auto archive = zip::Archive::open(path("past.zip").string());
  ASSERT_TRUE(archive);
  auto content = read_entry(*archive, "a.bin");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error(), "invalid Zip archive: Entry data runs past the central directory");
}

TEST_F(ZipArchiveTest, NamesKeepTheirBytesAndBecomeTextWithReplacement) {
  ZipWriter writer;
  writer.add("caf\xc3\xa9.bin", "x").add("bad\xff.bin", "y");
  writer.write(path("names.zip"));
  auto archive = zip::Archive::open(path("names.zip").string());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->entries()[0].name_text(), "caf\xc3\xa9.bin");
  EXPECT_EQ(archive->entries()[1].name, "bad\xff.bin");
  EXPECT_EQ(archive->entries()[1].name_text(), "bad\xef\xbf\xbd.bin");
  EXPECT_EQ(read_entry(*archive, "bad\xff.bin"), "y");
}

// A moved archive keeps working and the moved-from one closes nothing twice.
TEST_F(ZipArchiveTest, ArchiveMovesWithItsHandle) {
  ZipWriter writer;
  writer.add("a.txt", "alpha");
  writer.write(path("m.zip"), ZipOptions{.comment = "PK\x05\x06 looks like an end record"});
  auto opened = zip::Archive::open(path("m.zip").string());
  ASSERT_TRUE(opened) << opened.error().description;
  zip::Archive moved = std::move(*opened);
  zip::Archive again = std::move(moved);
  EXPECT_EQ(read_entry(again, "a.txt"), "alpha");
}

}  // namespace
}  // namespace velmora::testing
