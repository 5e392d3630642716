// What a board holds, from small byte images made here: partition tables good and damaged, the
// two OTA copies, app and bootloader descriptors, the version order and the record's JSON.

#include <gtest/gtest.h>
#include <md5_hash.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <random>

#include "board/board_info.hpp"
#include "board/layout.hpp"
#include "board/version.hpp"

namespace velmora::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Stores the value least significant byte first, as these layouts hold it: 0x50AA with width 2
// becomes AA 50. Nothing checks the range, so the caller must make sure that at + width fits in
// the buffer.
void put(Bytes& b, std::size_t at, std::uint64_t value, int width) {
  for (int i = 0; i < width; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}
// Copies the characters without a closing NUL. A text ends properly only because the caller zeroed
// the field first, and one that fills its field has no end mark at all, which some tests below
// want.
void put_text(Bytes& b, std::size_t at, std::string_view text) { std::memcpy(b.data() + at, text.data(), text.size()); }

// One row in short form. The cases fill it by position, with the label last, while Partition takes
// its label first, so the two lists cannot be swapped.
struct Entry {
  std::uint8_t type, subtype;
  std::uint32_t offset, size;
  std::string label;
};

// The tests pick these rows by index: row 2 is ota_0, and row 1 is the OTA data that one case
// leaves out. Adding or reordering rows shifts the byte offsets patched below as well.
const std::vector<Entry> kOta = {{1, 2, 0x9000, 0x4000, "nvs"},
                                 {1, 0, 0xD000, 0x2000, "otadata"},
                                 {0, 0x10, 0x10000, 0x100000, "ota_0"},
                                 {0, 0x11, 0x110000, 0x100000, "ota_1"}};

// A table as the framework's tool writes it: entries, the MD5 entry over them, then 0xFF.
Bytes table_image(const std::vector<Entry>& entries, bool with_md5 = true) {
  // Starting from 0xFF means whatever follows the last row already reads as erased flash, which is
  // how a table without an MD5 row ends.
  Bytes t(0xC00, 0xFF);
  std::size_t at = 0;
  for (const Entry& e : entries) {
    // The row is cleared first so that a short label ends in NUL and the last four bytes, 28 to
    // 31, which nothing else sets, are zero and not 0xFF.
    std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), 32, 0);
    put(t, at, 0x50AA, 2);
    t[at + 2] = e.type;
    t[at + 3] = e.subtype;
    put(t, at + 4, e.offset, 4);
    put(t, at + 8, e.size, 4);
    // The label field runs from byte 12 to 27. Cutting at 16 characters keeps a longer label out
    // of the four bytes behind it and out of the next row.
    put_text(t, at + 12, e.label.substr(0, 16));
    at += 32;
  }
  if (with_md5) {
    std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(at), 16, 0xFF);
    put(t, at, 0xEBEB, 2);
    MD5Context c;
    MD5Init(&c);
    // The digest covers only the rows before its own. For the four rows of kOta that is bytes 0 to
    // 127, and the digest lands at 144 to 159, the second half of row 4.
    MD5Update(&c, t.data(), static_cast<unsigned>(at));
    MD5Final(t.data() + at + 16, &c);
  }
  return t;
}

// One OTA copy: sequence, state, and the CRC the bootloader checks (or a wrong one).
Bytes ota_copy(std::uint32_t sequence, std::uint32_t state = 2, bool good_crc = true) {
  Bytes c(32, 0);
  put(c, 0, sequence, 4);
  put(c, 24, state, 4);
  // Only the four sequence bytes are covered, so a case can change the state and still have a
  // valid CRC. The XOR with 1 flips the lowest bit, which is certain to make a mismatch.
  put(c, 28, crc32(0xFFFFFFFF, c.data(), 4) ^ (good_crc ? 0 : 1), 4);
  return c;
}
// Flash that was erased and never written. Its sequence reads 0xFFFFFFFF, which must count as no
// copy and not as the newest one.
const Bytes kErased(32, 0xFF);

// Builds just the start of an app image: the image mark 0xE9 at 0, the descriptor's own mark at
// 0x20, then the text fields. Date, time and framework are fixed, so the tests can compare whole
// descriptions; the zero fill ends each text that is shorter than its field.
Bytes app_head(std::string_view project, std::string_view version) {
  Bytes h(0x120, 0);
  h[0] = 0xE9;
  put(h, 0x20, 0xABCD5432, 4);
  put_text(h, 0x30, version);
  put_text(h, 0x50, project);
  put_text(h, 0x70, "10:00:00");
  put_text(h, 0x80, "Dec 14 2026");
  put_text(h, 0x90, "v5.1.2");
  return h;
}

TEST(PartitionTable, ReadsGoodTablesAndGivesNothingForAnythingElse) {
  // A fixed seed gives the same garbage in each run, so a failure can be repeated.
  std::mt19937 random(7);
  Bytes garbage(0xC00);
  for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
  Bytes wrong_md5 = table_image(kOta);
  // Row 4 is the MD5 row and its digest starts at byte 16 of the row, so this flips one bit inside
  // the digest and leaves all entries intact.
  wrong_md5[4 * 32 + 20] ^= 1;
  Bytes changed_entry = table_image(kOta);
  changed_entry[2 * 32 + 5] ^= 1;  // ota_0 moved: the MD5 no longer matches
  Bytes stray_after = table_image(kOta, false);
  stray_after[4 * 32] = 0x12;  // neither an entry nor the end
  const Bytes good = table_image(kOta);
  // 40 bytes are one whole row and 8 bytes of the next. The expected result is the one complete
  // entry, not a refusal of the table.
  const Bytes cut(good.begin(), good.begin() + 40);
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t entries;  // 0: nothing
  } cases[] = {
      {"with MD5", table_image(kOta), 4},
      {"without MD5", table_image(kOta, false), 4},
      {"MD5 entry wrong", wrong_md5, 0},
      {"entry changed after MD5", changed_entry, 0},
      {"erased", Bytes(0xC00, 0xFF), 0},
      {"zeros", Bytes(0xC00, 0), 0},
      {"garbage", garbage, 0},
      {"stray bytes after the entries", stray_after, 0},
      {"cut short", cut, 1},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto table = parse_partition_table(c.bytes);
    // A count of 0 stands for no table at all. The parser must answer with nothing there, not with
    // an empty list.
    ASSERT_EQ(table.has_value(), c.entries != 0);
    if (!table) continue;
    ASSERT_EQ(table->size(), c.entries);
    EXPECT_EQ((*table)[0], (Partition{"nvs", 1, 2, 0x9000, 0x4000}));
  }
  const auto table = *parse_partition_table(table_image(kOta));
  EXPECT_EQ(table[3], (Partition{"ota_1", 0, 0x11, 0x110000, 0x100000}));
}

TEST(PartitionTable, LabelsFillingTheirFieldOrHoldingControlBytesAreSafe) {
  Bytes t = table_image({{0, 0, 0x10000, 0x1000, "factory"}});
  put_text(t, 12, "abcdefghijklmnop");  // 16 bytes, no NUL
  // Replaces the d, and the next line the e, so both must show as question marks while the other
  // 14 characters stay as they are.
  t[12 + 3] = '\n';
  t[12 + 4] = 0x9B;  // a terminal's control sequence introducer
  // Keeps only the first row and pads with 0xFF. The MD5 row was computed before the label was
  // patched and would make the parser refuse the table.
  Bytes no_md5(t.begin(), t.begin() + 32);
  no_md5.resize(0xC00, 0xFF);
  const auto table = parse_partition_table(no_md5);
  ASSERT_TRUE(table);
  EXPECT_EQ((*table)[0].label, "abc??fghijklmnop");
  EXPECT_EQ(partition_type_name(0), "app");
  // App subtypes from 0x10 on are numbered slots: 0x13 - 0x10 = 3. A type without known names
  // falls back to the subtype in hexadecimal, as the last check here shows.
  EXPECT_EQ(partition_subtype_name(0, 0x13), "ota_3");
  EXPECT_EQ(partition_subtype_name(1, 0x82), "spiffs");
  EXPECT_EQ(partition_subtype_name(0x40, 0x07), "0x07");
}

TEST(RunningSlot, FollowsTheBootloadersRule) {
  const auto ota = *parse_partition_table(table_image(kOta));
  auto with_factory = kOta;
  // The factory app is placed last in the table, so the case that expects it shows that it wins by
  // its subtype and not by its position.
  with_factory.push_back({0, 0, 0x210000, 0x100000, "factory"});
  const auto factory = *parse_partition_table(table_image(with_factory));
  const auto no_ota_data = *parse_partition_table(table_image({kOta[0], kOta[2], kOta[3]}));
  struct Case {
    const char* name;
    // A reference, because running_slot answers with a pointer into the table it was given. The
    // tables above must outlive the cases.
    const std::vector<Partition>& table;
    Bytes first, second;
    const char* running;
  } cases[] = {
      {"both erased: ota_0", ota, kErased, kErased, "ota_0"},
      {"both erased, a factory app: factory", factory, kErased, kErased, "factory"},
      {"sequence 1: ota_0", ota, ota_copy(1), kErased, "ota_0"},
      {"sequence 2: ota_1", ota, ota_copy(2), kErased, "ota_1"},
      {"sequence 3 wraps: ota_0", ota, ota_copy(3), kErased, "ota_0"},
      {"second copy newer", ota, ota_copy(1), ota_copy(2), "ota_1"},
      {"first copy newer", ota, ota_copy(4), ota_copy(3), "ota_1"},
      {"newer copy invalid (state 3)", ota, ota_copy(1), ota_copy(2, 3), "ota_0"},
      {"newer copy aborted (state 4)", ota, ota_copy(2, 4), ota_copy(1), "ota_0"},
      {"newer copy with a bad CRC", ota, ota_copy(2, 2, false), ota_copy(1), "ota_0"},
      {"only copy bad, factory there", factory, ota_copy(2, 2, false), kErased, "factory"},
      {"unread copies", ota, {}, {}, "ota_0"},
      {"no OTA data partition", no_ota_data, ota_copy(2), kErased, "ota_0"},
  };
  // The expected slots follow (sequence - 1) modulo the number of OTA slots, here 2: sequence 3
  // gives 2 mod 2 = 0, so ota_0, and sequence 4 gives 3 mod 2 = 1, so ota_1. The higher valid
  // sequence wins, whichever copy holds it; a bad CRC or state 3 or 4 rules a copy out, and the
  // other one decides.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Partition* slot = running_slot(c.table, c.first, c.second);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->label, c.running);
  }
  // With only the nvs row there is no app to start, so the answer is a null pointer, which callers
  // must check for.
  const auto data_only = *parse_partition_table(table_image({kOta[0]}));
  EXPECT_EQ(running_slot(data_only, kErased, kErased), nullptr);
}

TEST(AppDescriptor, TellsAnEmptySlotFromAnAppWithoutDescriptionAndReadsTheFields) {
  Bytes no_descriptor = app_head("x", "1");
  // Spoils only the descriptor's mark. The image still begins with 0xE9, so the slot holds an app,
  // but one that says nothing about itself.
  put(no_descriptor, 0x20, 0x12345678, 4);
  Bytes full_fields = app_head("", "");
  // The project field follows at 0x50 with no NUL between, so a reader that looked only for the
  // end mark would run on into it. The version must stop at 32 characters.
  std::fill_n(full_fields.begin() + 0x30, 32, 'v');  // version fills its field: no NUL
  full_fields[0x50] = 0x1B;                          // an escape where the project starts
  put_text(full_fields, 0x51, "proj\r");
  struct Case {
    const char* name;
    Bytes head;
    AppPresence presence;
    AppDescription app;
  } cases[] = {
      {"erased slot", Bytes(0x120, 0xFF), AppPresence::none, {}},
      {"zeros", Bytes(0x120, 0), AppPresence::none, {}},
      {"image without descriptor", no_descriptor, AppPresence::unknown, {}},
      {"image cut short", Bytes{0xE9, 1, 2}, AppPresence::unknown, {}},
      {"descriptor",
       app_head("hello_world", "1.5.0"),
       AppPresence::known,
       {"hello_world", "1.5.0", "Dec 14 2026", "10:00:00", "v5.1.2"}},
      {"fields full or with control bytes",
       full_fields,
       AppPresence::known,
       {"?proj?", std::string(32, 'v'), "Dec 14 2026", "10:00:00", "v5.1.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SlotContents slot = read_app_slot(c.head);
    EXPECT_EQ(slot.presence, c.presence);
    // The description is there exactly when the presence is known; none and unknown both come
    // without one.
    EXPECT_EQ(slot.app.has_value(), c.presence == AppPresence::known);
    if (slot.app) {
      EXPECT_EQ(*slot.app, c.app);
    }
  }
}

TEST(BootloaderDescriptor, ReadsVersionAndFrameworkOrNothing) {
  Bytes head(0x70, 0);
  head[0] = 0xE9;
  // The byte at 0x20 marks the descriptor. The version number follows at 0x24 in four bytes and
  // the framework's text at 0x28.
  head[0x20] = 0x50;
  put(head, 0x24, 3, 4);
  put_text(head, 0x28, "v5.1.2");
  const auto found = read_bootloader(head);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (BootloaderDescription{3, "v5.1.2"}));
  Bytes older = head;
  older[0x20] = 0x00;  // bootloaders before the descriptor
  EXPECT_FALSE(read_bootloader(older));
  EXPECT_FALSE(read_bootloader(Bytes(0x70, 0xFF)));
  EXPECT_FALSE(read_bootloader(Bytes(0x30, 0)));
}

// Parts compare as numbers, so 1.10.0 is newer than 1.9.0, and missing parts count as zero. A
// suffix matters only when the numbers are equal: 1.5.0-rc1 against 1.4.2 is settled by 5 > 4, but
// against 1.5.0 the order is unknown unless both texts are the same. Empty or malformed parts, and
// numbers too long to hold, are unknown too.
TEST(VersionOrder, OrdersDottedVersionsAndNeverGuesses) {
  struct Case {
    const char* a;
    const char* b;
    VersionOrder order;
  } cases[] = {
      {"1.4.2", "1.5.0", VersionOrder::older},
      {"1.5.0", "1.4.2", VersionOrder::newer},
      {"1.10.0", "1.9.0", VersionOrder::newer},
      {"v1.5.0", "1.5.0", VersionOrder::same},
      {"1.5", "1.5.0", VersionOrder::same},
      {"2", "1.99.99", VersionOrder::newer},
      {"1.5.0-rc1", "1.4.2", VersionOrder::newer},
      {"1.4.2-dirty", "1.5.0", VersionOrder::older},
      {"1.5.0-rc1", "1.5.0", VersionOrder::unknown},
      {"1.5.0-dirty", "1.5.0", VersionOrder::unknown},
      {"1.5.0-dirty", "1.5.0-dirty", VersionOrder::same},
      {"abc", "1.0", VersionOrder::unknown},
      {"", "1.0", VersionOrder::unknown},
      {"1..2", "1.2", VersionOrder::unknown},
      {"1.2.", "1.2", VersionOrder::unknown},
      {"1.2beta", "1.2", VersionOrder::unknown},
      {"99999999999999999999999", "1", VersionOrder::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
  }
}

TEST(BoardRecord, JsonHasExactlyTheKeysAndKeepsNoAppApartFromUnknown) {
  BoardInfo board{"ESP32-S3",
                  "v0.2",
                  "11:22:33:44:55:66",
                  "4MB",
                  false,
                  std::vector<Partition>{{"ota_0", 0, 0x10, 0x10000, 0x100000}},
                  "ota_0",
                  SlotContents{AppPresence::known, AppDescription{"p", "1.4.2", "Dec 14 2026", "10:00:00", "v5.1.2"}},
                  BootloaderDescription{1, "v5.1.2"}};
  // Compared as text, so the order of the keys counts as well as their values. Offsets and sizes
  // are plain decimal numbers: 0x10000 is 65536.
  EXPECT_EQ(dump_json(to_json(board)),
            R"({"chip":"ESP32-S3","revision":"v0.2","mac":"11:22:33:44:55:66","flashSize":"4MB","protected":false,)"
            R"("partitions":[{"label":"ota_0","type":"app","subtype":"ota_0","offset":65536,"size":1048576}],)"
            R"("running":"ota_0","app":{"project":"p","version":"1.4.2","date":"Dec 14 2026","time":"10:00:00",)"
            R"("idf":"v5.1.2"},"bootloader":{"version":1,"idf":"v5.1.2"}})");
  EXPECT_EQ(installed_line(board, read_app_slot(app_head("p", "1.5.0"))),
            "Installed: p 1.4.2 (ota_0) \u2192 installing p 1.5.0");

  // An app that cannot be described is an object full of nulls, while no app is null itself, as in
  // the locked board below. Readers of the JSON tell the two apart by this alone.
  board.app = {AppPresence::unknown, std::nullopt};
  EXPECT_EQ(to_json(board)["app"].dump(), R"({"project":null,"version":null,"date":null,"time":null,"idf":null})");
  EXPECT_EQ(installed_line(board, {}), "Installed: an application without a version \u2192 installing nothing");

  const BoardInfo locked{"ESP32-C3", "v0.4", std::nullopt, std::nullopt, true, {}, {}, {}, {}};
  EXPECT_EQ(dump_json(to_json(locked)),
            R"({"chip":"ESP32-C3","revision":"v0.4","mac":null,"flashSize":null,"protected":true,)"
            R"("partitions":null,"running":null,"app":null,"bootloader":null})");
  EXPECT_EQ(installed_line(BoardInfo{}, read_app_slot(app_head("p", "1.5.0"))),
            "Installed: nothing \u2192 installing p 1.5.0");
}

TEST(BoardRecord, WarnsOfAnotherProjectOrAnOlderVersionOnly) {
  // The slots go through read_app_slot, so the warnings are tested on what a real read yields.
  const auto slot = [](std::string_view project, std::string_view version) {
    return read_app_slot(app_head(project, version));
  };
  struct Case {
    const char* name;
    SlotContents installed, installing;
    const char* warning;  // empty: none
  } cases[] = {
      {"same", slot("p", "1.5.0"), slot("p", "1.5.0"), ""},
      {"newer", slot("p", "1.4.2"), slot("p", "1.5.0"), ""},
      {"older", slot("p", "1.5.0"), slot("p", "1.4.2"),
       "This bundle's version 1.4.2 is older than the board's 1.5.0: the flash installs the older version."},
      {"another project", slot("other", "9.0"), slot("p", "1.5.0"),
       "The board holds another project, other; this flash replaces it with p."},
      {"cannot be ordered", slot("p", "1.5.0"), slot("p", "1.5.0-rc1"), ""},
      {"nothing installed", SlotContents{}, slot("p", "1.5.0"), ""},
      {"unknown installed", SlotContents{AppPresence::unknown, {}}, slot("p", "1.5.0"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto lines = replacement_warnings(c.installed, c.installing);
    if (*c.warning == 0) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Exactly one line, also for the other project: its 9.0 is newer than 1.5.0, yet versions of
      // different projects are not compared.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], c.warning);
    }
  }
}

TEST(BoardRecord, ReadLayoutReadsOnlyWhatItNeedsAndNothingPastTheFlash) {
  Bytes flash(0x400000, 0xFF);
  const auto place = [&](std::uint32_t at, const Bytes& b) { std::copy(b.begin(), b.end(), flash.begin() + at); };
  place(0x8000, table_image(kOta));
  // The second OTA copy lies 0x1000 after the first, which stays erased here. Sequence 2 selects
  // ota_1, so the app is put at 0x110000 and ota_0 is left empty.
  place(0xD000 + 0x1000, ota_copy(2));
  place(0x110000, app_head("p", "1.4.2"));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;
  const FlashReader reader = [&](std::uint32_t at, std::uint32_t size) -> std::expected<Bytes, FlashError> {
    // Each request is logged before it is answered; the checks on total size and on the end of the
    // flash rest on this list.
    reads.emplace_back(at, size);
    return Bytes(flash.begin() + at, flash.begin() + at + size);
  };
  BoardInfo board;
  ASSERT_TRUE(read_layout(board, reader, 0x0, static_cast<std::uint32_t>(flash.size())));
  EXPECT_EQ(board.running, "ota_1");
  ASSERT_TRUE(board.app.app);
  EXPECT_EQ(board.app.app->version, "1.4.2");
  EXPECT_FALSE(board.bootloader);
  std::uint32_t total = 0;
  for (auto [at, size] : reads) total += size;
  // The table alone is 0xC00 bytes, which leaves 0x400 for everything else. Reading a whole 0x1000
  // sector for either OTA copy would already break the limit.
  EXPECT_LE(total, 0x1000u);

  // A table whose slot lies past a small flash: that slot is not read.
  reads.clear();
  BoardInfo small;
  // The reader still has all 4 MB behind it, so a read past the stated 1 MB would succeed and show
  // in the log. The slot at 0x110000 is still named as running, since the table says so, but its
  // app counts as none.
  ASSERT_TRUE(read_layout(small, reader, 0x0, 0x100000));
  EXPECT_EQ(small.running, "ota_1");
  EXPECT_EQ(small.app.presence, AppPresence::none);
  for (auto [at, size] : reads) EXPECT_LE(at + size, 0x100000u);

  const FlashReader broken = [](std::uint32_t, std::uint32_t) -> std::expected<Bytes, FlashError> {
    return std::unexpected(FlashError{"unstable_connection", "m", std::nullopt});
  };
  BoardInfo none;
  // The reader's error must come through with its code unchanged.
  EXPECT_EQ(read_layout(none, broken, 0x0, 0x400000).error().code, "unstable_connection");
}

}  // namespace
}  // namespace velmora::testing
