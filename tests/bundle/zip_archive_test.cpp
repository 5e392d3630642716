// The ZIP reader on real archives: every supported method, Zip64, and the faults it must turn
// into clean errors.
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>

#include <gtest/gtest.h>
#include <zstd.h>

#include "bundle/zip_archive.hpp"
#include "bundle_fixture.hpp"

namespace velmora::testing {
namespace {

// Content that compresses, but not to nothing, and spans several read buffers.
std::string sample_content(std::size_t size) {
  std::string s;
  s.reserve(size);
  // The seed is fixed and unsigned arithmetic wraps at 2^32, so every run and every platform gets
  // the same bytes.
  std::uint32_t x = 12345;
  while (s.size() < size) {
    x = x * 1103515245U + 12345U;
    // About one byte in seven may take any value and the rest are letters from a to d. For
    // example, the first x is 3554416254; x >> 16 is 54236, which is 7 * 7748, so the first byte
    // is (x >> 8) & 0xFF = 22.
    s.push_back(static_cast<char>((x >> 16) % 7 == 0 ? (x >> 8) & 0xFF : 'a' + (x >> 24) % 4));
  }
  return s;
}

// Reads a whole entry in pieces of the given size. Failures to open and failures while reading
// come back as the same kind of error text, so a test need not know at which step an entry fails.
// The chunk must not be 0, as an empty buffer leaves no room for data.
std::expected<std::string, std::string> read_entry(const zip::Archive& archive, const std::string& name,
                                                   std::size_t chunk = 4096) {
  auto entry = archive.open_entry(name);
  if (!entry) return std::unexpected(entry.error());
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    auto n = entry->read(buf);
    if (!n) return std::unexpected(n.error());
    // Only a count of 0 ends the loop. Reading on to that point matters, because a wrong checksum
    // can be known only once all the data has been seen.
    if (*n == 0) return out;
    // A read may fill just part of the buffer; what lies behind the first n bytes is left from
    // earlier reads.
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
  // The same writer writes the same path twice. The archive opened in one round is gone before the
  // next round writes the file again.
  for (bool zip64 : {false, true}) {
    SCOPED_TRACE(zip64 ? "zip64" : "classic");
    writer.write(path("a.zip"), ZipOptions{.zip64 = zip64});
    auto archive = zip::Archive::open(path("a.zip").string());
    ASSERT_TRUE(archive) << archive.error().description;
    ASSERT_EQ(archive->entries().size(), 6U);
    EXPECT_EQ(archive->entries()[5].name, "folder/");
    for (const char* name : {"stored.bin", "deflate.bin", "bzip2.bin", "zstd.bin"}) {
      // The content is 307200 bytes. Pieces of 1000 need at least 308 reads, so they cross the
      // decoders' internal boundaries, while 1 MiB has room for the whole entry at once.
      for (std::size_t chunk : {std::size_t{1000}, std::size_t{1} << 20}) {
        auto content = read_entry(*archive, name, chunk);
        ASSERT_TRUE(content) << name << ": " << content.error();
        // EXPECT_TRUE on the comparison, rather than EXPECT_EQ, keeps 300 KiB of content out of
        // the failure message.
        EXPECT_TRUE(*content == big) << name;
      }
    }
    // Comparing the expected object with a text is true only when it holds a value, so a read
    // error fails here too and is not taken for an empty entry.
    EXPECT_EQ(read_entry(*archive, "empty.bin"), "");
  }
}

#ifndef _WIN32
// Checks the fixture writer against an independent reader. A mistake shared by ZipWriter and the
// archive reader would go unseen in the other tests. It needs unzip on PATH: without it the
// shell's status is not 0 and the test fails.
TEST_F(ZipArchiveTest, InfoZipAcceptsTheFixtureArchives) {
  ZipWriter writer;
  writer.add("a.txt", "plain", Method::stored).add("b.txt", sample_content(5000)).add("dir/c.bin", "bz", Method::bzip2);
  for (bool zip64 : {false, true}) {
    writer.write(path("plain.zip"), ZipOptions{.zip64 = zip64});
    // The -t option tests the entries without unpacking them. The path stands in single quotes for
    // the shell, so it must not contain one itself.
    const std::string cmd = "unzip -tqq '" + path("plain.zip").string() + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << (zip64 ? "zip64" : "classic");
  }
  ZipWriter secret;
  secret.add(FixtureEntry{.name = "s.txt", .data = "hidden text", .password = "pw"});
  secret.write(path("secret.zip"));
  const std::string cmd = "unzip -tqq -P pw '" + path("secret.zip").string() + "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << "ZipCrypto fixture";
}
#endif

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
  // The stage tells a path that could not be opened as a file from a file that is not a usable
  // archive. An empty file belongs to the second kind. The text for a folder is the same on every
  // system, while that for a missing file comes from system_text.
  const Case cases[] = {
      {"missing.zip", zip::Archive::OpenStage::file, system_text(no_such_file)},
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
  // All the faults sit in single entries of one archive, so opening it must succeed and each fault
  // must show only when its own entry is read.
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
  // The data is 204800 bytes, so a size_delta of 10 makes the entry too short for its recorded
  // size, and -10 or -1 makes it too long. The encryption flag alone gives the same refusal as
  // real encryption. For damaged data only the prefix is fixed; the rest of the text is left open.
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
  // The field is four bytes, lowest first, so offset 23 is its top byte and the claimed size
  // becomes at least 0x7f000000, about 2 GB, for 10000 bytes of data. The local header keeps the
  // true size.
  bytes[dir + 23] = '\x7f';
  write_file(path("past.zip"), bytes);
  auto archive = zip::Archive::open(path("past.zip").string());
  // Opening still succeeds: the false size is caught when the entry is read.
  ASSERT_TRUE(archive);
  auto content = read_entry(*archive, "a.bin");
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error(), "invalid Zip archive: Entry data runs past the central directory");
}

// Entries that share their data let a tiny archive unpack to any size: refused on opening,
// whether they share one local header or one lies inside another's data.
TEST_F(ZipArchiveTest, OverlappingEntriesAreRefused) {
  ZipWriter writer;
  writer.add("a.bin", std::string(100000, '\0')).add("b.bin", std::string(100000, '\0'));
  const std::string bytes = writer.bytes();
  const std::size_t first = bytes.find("PK\x01\x02");
  // The search starts one byte after the first record, or it would find that one again.
  const std::size_t second = bytes.find("PK\x01\x02", first + 1);
  std::string shared = bytes;  // b's header offset (field at 42) pointing at a's header
  shared.replace(second + 42, 4, bytes.substr(first + 42, 4));
  std::string inside = bytes;  // b's header offset 10 bytes into a's local header
  // Only the lowest byte of the offset is set. The offset comes out as 10 only if b's header
  // starts below 256, so a.bin's zeros have to compress to very little.
  inside[second + 42] = '\x0a';
  for (const auto& [name, content] : {std::pair{"shared.zip", shared}, std::pair{"inside.zip", inside}}) {
    write_file(path(name), content);
    auto archive = zip::Archive::open(path(name).string());
    ASSERT_FALSE(archive) << name;
    EXPECT_EQ(archive.error().stage, zip::Archive::OpenStage::archive);
    EXPECT_TRUE(archive.error().description.starts_with("invalid Zip archive: Entries overlap"))
        << archive.error().description;
  }
  // The unchanged bytes open, so the refusals above come from the edited offsets and not from the
  // way the archive was built.
  write_file(path("sound.zip"), bytes);
  EXPECT_TRUE(zip::Archive::open(path("sound.zip").string()));
}

// A zstd frame may ask for a window far beyond what a bundle needs; above 8 MiB the entry is a
// read failure, at or below it reads normally.
TEST_F(ZipArchiveTest, ZstdWindowIsCapped) {
  // A frame asking for a 16 MiB window: made here, stored, then marked as zstd in both headers.
  const std::string content(12u << 20, '\0');
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  // The value is a power of two: 2^24 bytes is 16 MiB.
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_windowLog, 24);
  // ZSTD_compressBound gives the worst-case size, so the buffer cannot be too small; it is cut to
  // the real length n below.
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
  // The context is freed before the assertion, because a failing ASSERT returns from the test at
  // once.
  ZSTD_freeCCtx(cctx);
  ASSERT_FALSE(ZSTD_isError(n));
  frame.resize(n);
  ZipWriter writer;
  // big.bin must come first: the two edits below change the first local header and the first
  // directory record. It is stored so that the frame goes in byte for byte. fits.bin has exactly 8
  // MiB of content, to stay within the cap.
  writer.add("big.bin", frame, Method::stored).add("fits.bin", std::string(8u << 20, '\0'), Method::zstd);
  std::string bytes = writer.bytes();
  bytes[8] = 93;                              // local header: method
  bytes[bytes.find("PK\x01\x02") + 10] = 93;  // central directory: method
  write_file(path("zstd.zip"), bytes);
  auto archive = zip::Archive::open(path("zstd.zip").string());
  ASSERT_TRUE(archive) << archive.error().description;
  auto big = read_entry(*archive, "big.bin");
  ASSERT_FALSE(big);
  // The recorded size is still that of the frame and not of the unpacked content, so an error
  // about sizes is possible as well. Looking for "window" makes sure the cap was the reason.
  EXPECT_NE(big.error().find("window"), std::string::npos) << big.error();
  auto fits = read_entry(*archive, "fits.bin");
  ASSERT_TRUE(fits) << fits.error();
  EXPECT_EQ(fits->size(), 8u << 20);
}

// A FIFO, a pipe or a device named like a bundle is refused at once, not waited on.
TEST_F(ZipArchiveTest, OnlyARegularFileIsOpened) {
#ifdef _WIN32
  // A pipe whose server never writes: reading it would wait for ever.
  const std::string pipe_name = "\\\\.\\pipe\\velmora-test-" + std::to_string(GetCurrentProcessId());
  // The process id in the name keeps test processes that run at the same time from meeting on one
  // pipe.
  HANDLE server = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  const std::string special[] = {pipe_name, "NUL"};
#else
  // Nothing opens the FIFO for writing, so a plain blocking open for reading would wait for ever.
  ASSERT_EQ(::mkfifo(path("pipe.zip").c_str(), 0600), 0);
  const std::string special[] = {path("pipe.zip").string(), "/dev/null"};
#endif
  for (const std::string& file : special) {
    // Opening runs on a thread of its own so that a hang becomes a failure after ten seconds
    // instead of stopping the whole test run. Capturing file by reference is sound because get()
    // below waits for the thread before the loop moves on.
    auto opening = std::async(std::launch::async, [&] { return zip::Archive::open(file); });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Release the reader stuck on the pipe so the test can end.
#ifdef _WIN32
      DisconnectNamedPipe(server);
#else
      // Opening the other end for writing wakes a reader blocked in open. With O_NONBLOCK this
      // call fails at once if no reader is there, rather than blocking in its turn.
      [[maybe_unused]] const int unblock = ::open(path("pipe.zip").c_str(), O_WRONLY | O_NONBLOCK);
#endif
      // The failure is recorded without leaving the test, so that the released thread is still
      // collected by get().
      ADD_FAILURE() << file << ": opening waits";
    }
    auto archive = opening.get();
    ASSERT_FALSE(archive) << file;
    EXPECT_EQ(archive.error().stage, zip::Archive::OpenStage::file) << file;
    EXPECT_EQ(archive.error().description, "Not a regular file") << file;
  }
#ifdef _WIN32
  CloseHandle(server);
#endif
}

TEST_F(ZipArchiveTest, NamesKeepTheirBytesAndBecomeTextWithReplacement) {
  ZipWriter writer;
  writer.add("caf\xc3\xa9.bin", "x").add("bad\xff.bin", "y");
  writer.write(path("names.zip"));
  auto archive = zip::Archive::open(path("names.zip").string());
  ASSERT_TRUE(archive);
  EXPECT_EQ(archive->entries()[0].name_text(), "caf\xc3\xa9.bin");
  EXPECT_EQ(archive->entries()[1].name, "bad\xff.bin");
  // The byte 0xff can never occur in UTF-8, so the text form has U+FFFD in its place, which is
  // encoded as ef bf bd. The raw name above keeps the byte.
  EXPECT_EQ(archive->entries()[1].name_text(), "bad\xef\xbf\xbd.bin");
  // Lookup goes by the raw bytes; the replaced text is only for showing.
  EXPECT_EQ(read_entry(*archive, "bad\xff.bin"), "y");
}

// A moved archive keeps working and the moved-from one closes nothing twice.
TEST_F(ZipArchiveTest, ArchiveMovesWithItsHandle) {
  ZipWriter writer;
  writer.add("a.txt", "alpha");
  // The comment stands at the very end of the file, after the real end record. A search backwards
  // for that record meets the signature inside the comment first and must not settle for it.
  writer.write(path("m.zip"), ZipOptions{.comment = "PK\x05\x06 looks like an end record"});
  auto opened = zip::Archive::open(path("m.zip").string());
  ASSERT_TRUE(opened) << opened.error().description;
  zip::Archive moved = std::move(*opened);
  // After two moves only the last object is used, but all three are destroyed at the end of the
  // test, so the file must have exactly one owner by then.
  zip::Archive again = std::move(moved);
  EXPECT_EQ(read_entry(again, "a.txt"), "alpha");
}

}  // namespace
}  // namespace velmora::testing
