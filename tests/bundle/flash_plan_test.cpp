// Preparing a flash from real bundles: every failure, path safety, defaults, labels and the
// work folder.
#include <chrono>
#include <regex>
#include <set>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
// windows.h first: these need its types.
#include <aclapi.h>

#include "support/wine.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <optional>

#include <gtest/gtest.h>

#include "bundle/flash_plan.hpp"
#include "bundle_fixture.hpp"
#include "flash/builtin/chips.hpp"

namespace velmora::testing {
namespace {

using nlohmann::ordered_json;

// Writes real zip bundles into a folder of the test's own, runs prepare_flash_plan on them and
// checks the plan or error together with what reached the disk. Most tests take one path: a
// manifest and some entries go into bundle(), prepare() wraps the file in a request, and
// work_folders() shows what the run left. Work folders stay after success and failure alike, so
// tests that prepare several times compare counts or look through all the folders. The helper here
// builds the manifest's file list in the order given, which is also the order of unpacking.
ordered_json files_json(std::initializer_list<std::pair<std::string, std::string>> files) {
  ordered_json list = ordered_json::array();
  // nlohmann json turns a list of two-element lists that start with a string into an object, so
  // this appends one object with path and address, not nested arrays.
  for (const auto& [p, a] : files) list.push_back({{"path", p}, {"address", a}});
  return list;
}

class FlashPlanTest : public TempFolderTest {
 protected:
  // A bundle holding the manifest and the given entries.
  std::string bundle(const ordered_json& manifest, ZipWriter images, const std::string& name = "fw.zip") {
    // The writer came in by value, so the manifest lands in a copy and the caller can build
    // further bundles from the same writer.
    images.add("manifest.json", manifest.dump(1));
    images.write(path(name));
    return path(name).string();
  }
  std::string simple_bundle(const ordered_json& manifest) {
    return bundle(manifest, ZipWriter().add("app.bin", "APP"));
  }

  static std::expected<FlashPlan, FlashError> prepare(const std::string& file, std::string_view product = "velmora-one",
                                                      bool factory = false) {
    // The null pointer means there is no stop flag. The bound function matters only where the
    // manifest gives no definite flash size, as the detect and keep cases further down show.
    return prepare_flash_plan(FlashRequest{"/dev/ttyUSB0", std::string(product), file, factory}, nullptr,
                              flash_run_bound);
  }
  // The bound the flash run gives where the manifest states no flash size: the chip table's.
  static std::optional<std::uint64_t> flash_run_bound(std::string_view chip) { return largest_flash(chip); }
};

TEST_F(FlashPlanTest, UnpacksEveryImageInManifestOrder) {
  ordered_json m = manifest_json();
  // Manifest paths differ from the archive's names in slashes and letter case and must still find
  // their entries. Two of them, FW/App.BIN and fw/app.bin, lead to the same entry and the same
  // address, and both stay in the plan as separate images.
  m["files"] = files_json({{"boot\\Bootloader.bin", "0x0"},
                           {"partitions.bin", "8000"},
                           {"FW/App.BIN", "+10000"},
                           {"fw/app.bin", "0x0000010000"},
                           {"z.bin", "0x20000"}});
  // 204800 equal bytes shrink a lot under deflate, so the size check below can only pass with the
  // unpacked size.
  const std::string big(200 * 1024, 'q');
  ZipWriter images;
  // Each entry uses another compression method, so the content check below covers all four
  // decoders.
  images.add("boot/bootloader.bin", "BOOT", Method::bzip2)
      .add("Partitions.bin", "PART", Method::stored)
      .add("fw/app.bin", big, Method::deflate)
      .add("z.bin", "ZSTD", Method::zstd);
  auto plan = prepare(bundle(m, images), "velmora-one");
  ASSERT_TRUE(plan) << plan.error().message << " / " << plan.error().help.value_or("");
  ASSERT_EQ(plan->images.size(), 5U);
  // Only one preparation has run in this test, so the first work folder is the plan's.
  const auto folder = work_folders().at(0);
  struct Expected {
    std::uint32_t address;
    std::string relative;
    std::string label;
    std::string content;
  };
  // Files on disk keep the manifest's spelling, with backslashes turned into slashes, not the
  // spelling in the archive. The address 8000 is hex and becomes 0x8000.
  const Expected expected[] = {
      {0x0, "boot/Bootloader.bin", "writing bootloader", "BOOT"},
      {0x8000, "partitions.bin", "writing partitions", "PART"},
      {0x10000, "FW/App.BIN", "writing firmware", big},
      {0x10000, "fw/app.bin", "writing firmware", big},
      {0x20000, "z.bin", "writing firmware", "ZSTD"},
  };
  for (std::size_t i = 0; i < plan->images.size(); ++i) {
    const FlashImage& image = plan->images[i];
    EXPECT_EQ(image.address, expected[i].address) << i;
    EXPECT_EQ(image.path, (folder / expected[i].relative).string()) << i;
    EXPECT_EQ(image.stageLabel, expected[i].label) << i;
    EXPECT_EQ(image.size, expected[i].content.size()) << i;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 200 KiB of text.
    EXPECT_TRUE(read_file(image.path) == expected[i].content) << i;
  }
  EXPECT_EQ(plan->chip, "esp32s3");
}

TEST_F(FlashPlanTest, SettingsTakeDefaultsOnlyWhenAbsent) {
  struct Case {
    const char* label;
    ordered_json extra;
    bool factory;
    FlashPlan expected;  // images not compared
  };
  // A null counts as absent and takes the default, while an empty text or a zero is a given value
  // and is kept. Erasing is on unless eraseFirst is false, and a factory restore turns it on even
  // then.
  const Case cases[] = {
      {"all absent", ordered_json::object(), false, {"esp32s3", 921600, "dio", "80m", "4MB", true, {}}},
      {"all null",
       {{"flashMode", nullptr},
        {"flashFreq", nullptr},
        {"flashSize", nullptr},
        {"baudRate", nullptr},
        {"eraseFirst", nullptr}},
       false,
       {"esp32s3", 921600, "dio", "80m", "4MB", true, {}}},
      {"empty texts kept",
       {{"flashMode", ""}, {"flashFreq", ""}, {"flashSize", ""}, {"baudRate", 0}},
       false,
       {"esp32s3", 0, "", "", "", true, {}}},
      {"given",
       {{"flashMode", "qio"}, {"flashFreq", "40m"}, {"flashSize", "16MB"}, {"baudRate", 115200}, {"eraseFirst", true}},
       false,
       {"esp32s3", 115200, "qio", "40m", "16MB", true, {}}},
      {"erase false, restore false",
       {{"eraseFirst", false}},
       false,
       {"esp32s3", 921600, "dio", "80m", "4MB", false, {}}},
      {"erase false, restore true", {{"eraseFirst", false}}, true, {"esp32s3", 921600, "dio", "80m", "4MB", true, {}}},
      {"erase absent, restore true", ordered_json::object(), true, {"esp32s3", 921600, "dio", "80m", "4MB", true, {}}},
  };
  for (const Case& c : cases) {
    ordered_json m = manifest_json();
    // Assigning by key replaces a value the base manifest may already have, so a null row really
    // puts null into the manifest.
    for (const auto& [k, v] : c.extra.items()) m[k] = v;
    auto plan = prepare(simple_bundle(m), "velmora-one", c.factory);
    ASSERT_TRUE(plan) << c.label;
    FlashPlan got = *plan;
    got.images.clear();
    EXPECT_EQ(got.chip, c.expected.chip) << c.label;
    EXPECT_EQ(got.baudRate, c.expected.baudRate) << c.label;
    EXPECT_EQ(got.flashMode, c.expected.flashMode) << c.label;
    EXPECT_EQ(got.flashFreq, c.expected.flashFreq) << c.label;
    EXPECT_EQ(got.flashSize, c.expected.flashSize) << c.label;
    EXPECT_EQ(got.eraseAll, c.expected.eraseAll) << c.label;
  }
}

TEST_F(FlashPlanTest, StageLabelsComeFromTheWholePath) {
  // The search ignores letter case and looks at folder names too. Bootloader is tried before
  // partition, which is why bootloader_partition.bin is a bootloader, and boot alone is not enough
  // for that label.
  const std::pair<std::string, std::string> cases[] = {
      {"BootLoader/app.bin", "writing bootloader"},  {"bootloader_partition.bin", "writing bootloader"},
      {"Partition-Table.bin", "writing partitions"}, {"fw/PARTITIONS/x.bin", "writing partitions"},
      {"firmware.bin", "writing firmware"},          {"boot.bin", "writing firmware"},
  };
  for (const auto& [file, label] : cases) {
    ordered_json m = manifest_json(file);
    auto plan = prepare(bundle(m, ZipWriter().add(file, "x")));
    ASSERT_TRUE(plan) << file;
    EXPECT_EQ(plan->images.at(0).stageLabel, label) << file;
  }
}

TEST_F(FlashPlanTest, EveryFailureInItsOrder) {
  ordered_json blank_product = manifest_json();
  // A tab and the ideographic space U+3000 count as blank, so a check for ASCII spaces alone would
  // let this id through.
  blank_product["productId"] = " \t\u3000";
  ordered_json blank_chip = manifest_json();
  // The no-break space U+00A0 is blank as well.
  blank_chip["chip"] = "\u00a0";
  ordered_json no_files = manifest_json();
  no_files["files"] = ordered_json::array();
  ordered_json bad_address = manifest_json();
  // The first address is good and the second has an upper-case 0X, so the error shows that later
  // files are checked too.
  bad_address["files"] = files_json({{"app.bin", "0x1000"}, {"app.bin", "0X2000"}});
  ordered_json two = manifest_json();
  // Order matters here: app.bin is unpacked first as a file, and the second path then needs a
  // folder of that same name.
  two["files"] = files_json({{"app.bin", "0"}, {"app.bin/inner.bin", "0"}});
  ZipWriter bad_crc;
  // The data itself can be read and only the stored checksum is wrong, so this fails as an
  // extraction error. The encrypted entry below cannot be opened at all and is reported as a
  // missing file with the reason.
  bad_crc.add(FixtureEntry{.name = "app.bin", .data = std::string(100000, 'c'), .corrupt_crc = true});
  ZipWriter encrypted;
  encrypted.add(FixtureEntry{.name = "app.bin", .data = "secret", .password = "pw"});
  write_file(path("text.zip"), "plain text");
  write_file(path("fw.bin"), "plain text");

  // No file stands for a request without a bundle. An empty product skips the comparison with the
  // manifest's productId, which lets those rows reach the failure they are about.
  struct Case {
    std::string label;
    std::optional<std::string> file;
    std::string product;
    FlashError expected;
  };
  // All bundles are written while this table is built, before the first one is prepared, so those
  // with different contents carry different file names. The extension is judged before the file is
  // looked up: nothing is written at .zip, yet its error speaks of the extension and not of a
  // missing file.
  const std::vector<Case> cases = {
      {"no bundle",
       std::nullopt,
       "velmora-one",
       {"bundle_missing", "Firmware bundle is required.", "Select a firmware .zip and try again."}},
      {"upper-case extension",
       path("fw.ZIP").string(),
       "",
       {"bundle_invalid", "Firmware bundle must be a .zip file.", path("fw.ZIP").string()}},
      {"dot file",
       path(".zip").string(),
       "",
       {"bundle_invalid", "Firmware bundle must be a .zip file.", path(".zip").string()}},
      {"other extension",
       path("fw.bin").string(),
       "",
       {"bundle_invalid", "Firmware bundle must be a .zip file.", path("fw.bin").string()}},
      {"zip in a folder name",
       path("fw.zip/bundle").string(),
       "",
       {"bundle_invalid", "Firmware bundle must be a .zip file.", path("fw.zip/bundle").string()}},
      {"missing file",
       path("absent.zip").string(),
       "",
       {"firmware_missing", "Firmware bundle is missing.", system_text(no_such_file)}},
      {"not an archive",
       path("text.zip").string(),
       "",
       {"bundle_invalid", "Firmware bundle is invalid.", "invalid Zip archive: Could not find central directory end"}},
      {"image absent",
       bundle(manifest_json("fw/app.bin"), ZipWriter().add("app.bin", "x").add("dir/", ""), "m.zip"),
       "",
       {"bundle_missing_file", "Firmware bundle is missing a file.",
        "Missing fw/app.bin. Archive entries: app.bin, dir/, manifest.json"}},
      {"dot piece must match literally",
       bundle(manifest_json("./app.bin"), ZipWriter().add("app.bin", "x"), "d.zip"),
       "",
       {"bundle_missing_file", "Firmware bundle is missing a file.",
        "Missing ./app.bin. Archive entries: app.bin, manifest.json"}},
      {"image encrypted",
       bundle(manifest_json(), encrypted, "e.zip"),
       "",
       {"bundle_missing_file", "Firmware bundle is missing a file.",
        "Missing app.bin: unsupported Zip archive: Password required to decrypt file"}},
      {"image checksum",
       bundle(manifest_json(), bad_crc, "c.zip"),
       "",
       {"bundle_extract_failed", "Unable to extract firmware bundle.", "Invalid checksum"}},
      {"file where a folder must go",
       bundle(two, ZipWriter().add("app.bin", "x").add("app.bin/inner.bin", "y"), "t.zip"),
       "",
       {"bundle_extract_failed", "Unable to extract firmware bundle.", system_text(not_a_folder)}},
      {"blank productId",
       bundle(blank_product, ZipWriter().add("app.bin", "x"), "p.zip"),
       "",
       {"bundle_invalid", "Firmware manifest is missing productId.", std::nullopt}},
      {"blank chip",
       bundle(blank_chip, ZipWriter().add("app.bin", "x"), "h.zip"),
       "",
       {"bundle_invalid", "Firmware manifest is missing chip.", std::nullopt}},
      {"no files",
       bundle(no_files, ZipWriter(), "n.zip"),
       "",
       {"bundle_invalid", "Firmware bundle does not list any files.", std::nullopt}},
      {"other product",
       simple_bundle(manifest_json()),
       "velmora-two",
       {"bundle_mismatch", "Firmware bundle does not match the selected product.",
        "Expected velmora-two, got velmora-one. Choose the bundle made for velmora-two."}},
      {"product letter case",
       simple_bundle(manifest_json()),
       "Velmora-One",
       {"bundle_mismatch", "Firmware bundle does not match the selected product.",
        "Expected Velmora-One, got velmora-one. Choose the bundle made for Velmora-One."}},
      {"second address bad",
       bundle(bad_address, ZipWriter().add("app.bin", "x"), "a.zip"),
       "velmora-one",
       {"address_invalid", "Firmware address is invalid.", "invalid digit found in string"}},
  };
  for (const Case& c : cases) {
    // Called directly because prepare() takes a plain string and could not pass a request without
    // a file. Stop flag and flash bound are left at their defaults.
    auto plan = prepare_flash_plan(FlashRequest{"COM3", std::string(c.product), c.file, false});
    ASSERT_FALSE(plan) << c.label;
    EXPECT_EQ(plan.error(), c.expected) << c.label;
  }
}

TEST_F(FlashPlanTest, WorkFolderThatCannotBeMadeFailsBeforeUnpacking) {
  // A regular file takes the place of the work root, so the folder cannot be created.
  write_file(work_root(), "a file in the way");
  auto plan = prepare(simple_bundle(manifest_json()));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, "bundle_extract_failed");
  EXPECT_EQ(plan.error().message, "Unable to prepare firmware folder.");
  // The reason comes from the system and differs between platforms, so only its form is checked:
  // some text, then the error number in brackets.
  EXPECT_TRUE(std::regex_match(plan.error().help.value_or(""), std::regex(".+ \\(os error [0-9]+\\)")))
      << *plan.error().help;
}

#ifndef _WIN32
// The temporary folder may be shared: a work root that another user planted is not used.
// (Windows' reparse points cannot be made under Wine; the owner check there is shown below.)
TEST_F(FlashPlanTest, WorkRootPlantedByAnotherUserIsRefused) {
  // The target belongs to the user running the test, so the refusal must be due to the link itself
  // and not to the owner of the folder behind it.
  const auto elsewhere = path("elsewhere");
  std::filesystem::create_directories(elsewhere);
  std::filesystem::create_directory_symlink(elsewhere, work_root());
  auto plan = prepare(simple_bundle(manifest_json()));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message, "Unable to prepare firmware folder.");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));

  // Removing a symlink deletes the link and leaves its target alone. The second half then starts
  // with a real folder at the same path.
  std::filesystem::remove(work_root());
  std::filesystem::create_directories(work_root());
  // Only root may give a folder away. For other users the test ends here as skipped, after the
  // symlink half has been checked.
  if (::geteuid() != 0) GTEST_SKIP() << "handing the folder to another user needs root";
  // Root can write into folders of any owner, so the system itself would not stop the preparation.
  // The refusal below has to come from comparing owners.
  ASSERT_EQ(::chown(work_root().c_str(), 65534, 65534), 0);
  plan = prepare(simple_bundle(manifest_json()));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, "bundle_extract_failed");
  EXPECT_EQ(plan.error().help, "Permission denied (os error 13)");
  EXPECT_TRUE(work_folders().empty());
}
#endif

// Whatever the manifest or the entry names say, nothing is written outside the work folder.
TEST_F(FlashPlanTest, UnsafePathsWriteNothingOutsideTheWorkFolder) {
  ZipWriter hostile;
  // The archive holds the dangerous names as real entries, so a refused path cannot pass the test
  // merely because its entry is missing. The plain evil.bin at the end serves the last part of the
  // test.
  for (const char* name : {"../evil.bin", "../../evil.bin", "a/../../evil.bin", "/evil.bin", "C:evil.bin",
                           "C:/evil.bin", "//server/evil.bin", "..\\evil.bin", "evil.bin"})
    hostile.add(name, "EVIL");
  struct Case {
    std::string manifest_path;
    std::string message;
    std::string help;
  };
  const std::string invalid = "Firmware bundle contains an invalid file path.";
  const std::string unsafe = "Firmware bundle contains an unsafe file path.";
  // A path with a parent step is refused even where it would stay inside, as in a/../b.bin. Drive
  // paths with a root and server paths get the other message, while C:evil.bin, which has no root,
  // counts as unsafe. The help text shows the path after backslashes became slashes.
  const Case cases[] = {
      {"../evil.bin", unsafe, "../evil.bin"},
      {"..\\..\\evil.bin", unsafe, "../../evil.bin"},
      {"a/../../evil.bin", unsafe, "a/../../evil.bin"},
      {"a/../b.bin", unsafe, "a/../b.bin"},
      {"a/..", unsafe, "a/.."},
      {"/evil.bin", unsafe, "/evil.bin"},
      {"\\evil.bin", unsafe, "/evil.bin"},
      {"C:evil.bin", unsafe, "C:evil.bin"},
      {"C:/evil.bin", invalid, "C:/evil.bin"},
      {"c:\\evil.bin", invalid, "c:/evil.bin"},
      {"//server/evil.bin", invalid, "//server/evil.bin"},
      {"\\\\server\\evil.bin", invalid, "//server/evil.bin"},
  };
  for (const Case& c : cases) {
    ordered_json m = manifest_json();
    // A harmless image goes first, so the bad path is met when unpacking is already under way.
    m["files"] = files_json({{"first.bin", "0"}, {c.manifest_path, "0x1000"}});
    // Working on a copy keeps first.bin from being added to the shared writer again in each round.
    ZipWriter entries = hostile;
    auto plan = prepare(bundle(m, entries.add("first.bin", "ok"), "h.zip"));
    ASSERT_FALSE(plan) << c.manifest_path;
    EXPECT_EQ(plan.error(), (FlashError{"bundle_invalid", c.message, c.help})) << c.manifest_path;
  }
  // An archive whose entries carry "../" still unpacks what the manifest names, only there.
  ordered_json m = manifest_json("evil.bin");
  auto plan = prepare(bundle(m, hostile, "ok.zip"));
  ASSERT_TRUE(plan) << plan.error().help.value_or("");
  // Looks through the whole test folder apart from the bundles, and covers the refused runs above
  // as well as the one that succeeded.
  EXPECT_EQ(files_outside(work_root()), std::vector<std::string>{});
  for (const auto& folder : work_folders())
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      EXPECT_TRUE(e.path().filename() == "first.bin" || e.path().filename() == "evil.bin") << e.path();
}

// Windows drops trailing dots and blanks and opens devices for reserved names, so the tool would
// read another file than the one unpacked (or the console). Refused on every system, before
// anything of that name is written; look-alikes that are plain names still unpack.
TEST_F(FlashPlanTest, NamesWindowsAltersAreUnsafeEverywhere) {
  const std::string unsafe = "Firmware bundle contains an unsafe file path.";
  // The rule applies to each piece of the path and ignores letter case. A device name is compared
  // up to the first dot with trailing blanks dropped, so aux .bin is AUX and boot/Nul.tar.gz is
  // NUL. Superscript digits count like plain ones after COM and LPT.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"app.bin.", "app.bin."},
      {"app.bin ", "app.bin "},
      {"app.bin. .", "app.bin. ."},
      {"...", "..."},
      {"fw./app.bin", "fw./app.bin"},
      {"fw \\app.bin", "fw /app.bin"},
      {"CON", "CON"},
      {"con.bin", "con.bin"},
      {"boot/Nul.tar.gz", "boot/Nul.tar.gz"},
      {"aux .bin", "aux .bin"},
      {"PRN", "PRN"},
      {"com1.bin", "com1.bin"},
      {"COM0", "COM0"},
      {"lpt9.bin", "lpt9.bin"},
      {"com\u00b2.bin", "com\u00b2.bin"},
      {"LPT\u00b3", "LPT\u00b3"},
      {"conin$.bin", "conin$.bin"},
      {"CONOUT$", "CONOUT$"},
      {"con/app.bin", "con/app.bin"},
  };
  for (const auto& [manifest_path, help] : refused) {
    ordered_json m = manifest_json();
    m["files"] = files_json({{"first.bin", "0"}, {manifest_path, "0x1000"}});
    // The entry is stored with forward slashes so that it matches the manifest path. Only the
    // check of the name is then left to cause the refusal.
    std::string stored = manifest_path;
    std::replace(stored.begin(), stored.end(), '\\', '/');
    auto plan = prepare(bundle(m, ZipWriter().add("first.bin", "ok").add(stored, "OTHER"), "w.zip"));
    ASSERT_FALSE(plan) << manifest_path;
    EXPECT_EQ(plan.error(), (FlashError{"bundle_invalid", unsafe, help})) << manifest_path;
  }
  // The walk lists folders as well as files, so even an empty folder called con or fw. would fail
  // here.
  for (const auto& folder : work_folders())
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
      EXPECT_EQ(e.path().filename(), "first.bin") << "only the image before the refused one is written";

  // Names that only resemble those are ordinary files.
  const std::vector<std::string> accepted = {"console.bin", "com10.bin", "lpt.bin",   "conx.bin", "con_app.bin",
                                             "app..bin",    ".app.bin",  "a.b/nul_x", "./app.bin"};
  // com10.bin passes because a device name has a single digit, and console.bin because the whole
  // stem must match. A piece that is just one dot is allowed, but the entry has to be stored with
  // it too.
  for (const std::string& name : accepted) {
    auto plan = prepare(bundle(manifest_json(name), ZipWriter().add(name, "APP"), "ok.zip"));
    ASSERT_TRUE(plan) << name << ": " << plan.error().message << " " << plan.error().help.value_or("");
    EXPECT_EQ(read_file(plan->images.at(0).path), "APP") << name;
  }
}

TEST_F(FlashPlanTest, WorkFoldersAreUniqueAndStay) {
  // Taken before the first preparation, this is a lower limit for the numbers in the folder names,
  // which start from the clock in milliseconds.
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const std::string file = simple_bundle(manifest_json());
  std::vector<std::thread> threads;
  // Filled with errors, so a slot that no thread wrote would fail the check below instead of
  // passing as an empty plan.
  std::vector<std::expected<FlashPlan, FlashError>> plans(8, std::unexpected(FlashError{}));
  // Each thread writes only its own slot and the vector is not resized, so no lock is needed. The
  // index is captured by value because the loop goes on changing it.
  for (std::size_t i = 0; i < plans.size(); ++i) threads.emplace_back([&, i] { plans[i] = prepare(file); });
  // Joining comes before any assertion: an ASSERT that returned early would destroy running
  // threads, which ends the whole program.
  for (auto& t : threads) t.join();
  std::set<std::string> paths;
  for (const auto& plan : plans) {
    ASSERT_TRUE(plan);
    paths.insert(plan->images.at(0).path);
  }
  EXPECT_EQ(paths.size(), plans.size());
  const auto folders = work_folders();
  ASSERT_EQ(folders.size(), plans.size());
  for (const auto& folder : folders) {
    const std::string name = folder.filename().string();
    ASSERT_TRUE(std::regex_match(name, std::regex("flash-[1-9][0-9]*"))) << name;
    // The text after the six characters of flash- is the number.
    EXPECT_GE(std::stoll(name.substr(6)), before) << name;
  }
  // A failed preparation leaves its folder and what it unpacked.
  ordered_json blank = manifest_json();
  blank["productId"] = "";
  // The productId is checked only after unpacking, so this failure leaves a ninth folder with
  // app.bin already in it.
  ASSERT_FALSE(prepare(simple_bundle(blank)));
  const auto after = work_folders();
  ASSERT_EQ(after.size(), plans.size() + 1);
  // Numbers of equal length sort the same as text and as values, so the last path has the highest
  // number.
  EXPECT_EQ(read_file(after.back() / "app.bin"), "APP");
}

// A folder that already exists, made by another process in the same millisecond, is never
// used: the preparation takes the next free number. Every name of one second of the clock is
// made beforehand, starting far enough ahead that making them ends before the clock gets there
// (on a slow machine, or under Wine, a second try starts further ahead); the preparation then
// runs inside that second.
TEST_F(FlashPlanTest, ExistingWorkFolderIsNeverShared) {
  using namespace std::chrono;
  const auto now_ms = [] { return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count(); };
  std::filesystem::create_directories(work_root());
  constexpr long long window = 1000;
  long long first = 0;
  // Each round picks a start ahead of the clock and creates 1000 folders from there. Folders from
  // a round that came too late remain, but their numbers are lower than those of the next round.
  for (long long lead = 1000;;) {
    const long long began = now_ms();
    first = began + lead;
    for (long long n = first; n < first + window; ++n)
      std::filesystem::create_directories(work_root() / ("flash-" + std::to_string(n)));
    // The round counts only if the last folder was made before the clock reached the first number.
    if (now_ms() < first) break;
    ASSERT_LT(lead, 120000) << "the folders cannot be made ahead of the clock";
    // Twice the time this round took plus a second: if it took 1500 ms, the next start lies 4000
    // ms ahead.
    lead = 2 * (now_ms() - began) + 1000;
  }
  const long long last = first + window - 1;
  // Counted after the loop, so folders left from late rounds are included in the comparison below.
  const auto made = work_folders();
  // Waiting for the first number makes the preparation read a time whose folder exists already.
  std::this_thread::sleep_until(system_clock::time_point(milliseconds(first)));
  auto plan = prepare(simple_bundle(manifest_json()));
  ASSERT_TRUE(plan) << plan.error().help.value_or("");
  const auto folder = std::filesystem::path(plan->images.at(0).path).parent_path();
  // All numbers from first to last are taken, so the next free one is at least first + 1000.
  EXPECT_GT(std::stoll(folder.filename().string().substr(6)), last) << folder;
  EXPECT_EQ(work_folders().size(), made.size() + 1) << "a new folder of its own";
  EXPECT_EQ(read_file(plan->images.at(0).path), "APP");
}

// The temporary folder is shared by every user: each has a work root of their own, private to
// them, so another user's folder (or file) of the old shared name locks nobody out.
TEST_F(FlashPlanTest, WorkRootIsPerUserAndPrivate) {
#ifndef _WIN32
  // (Windows gives each user a temporary folder of their own.)
  write_file(root_ / "tmp" / "velmora-updater", "another user's, or planted");
#endif
  auto plan = prepare(simple_bundle(manifest_json()));
  ASSERT_TRUE(plan) << plan.error().help.value_or("");
  // The image lies directly in its work folder, so two steps up lead to the work root.
  EXPECT_EQ(std::filesystem::path(plan->images.at(0).path).parent_path().parent_path(), work_root());
#ifdef _WIN32
  // Wine answers with an access list made up from the Unix mode bits.
  if (running_under_wine()) GTEST_SKIP() << "Wine does not keep access lists";
  // Private: one access entry, for this user, and none inherited from the temporary folder.
  PSID owner = nullptr;
  PACL dacl = nullptr;
  // Owner and access list point into this one block, so it is freed once, after the last use of
  // either.
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(
      GetNamedSecurityInfoW(work_root().c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &descriptor),
      static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  EXPECT_NE(control & SE_DACL_PROTECTED, 0) << "inherits its parent's access list";
  // On Windows a missing access list gives everybody full access, so null is the opposite of
  // private.
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  // The type says which structure the entry has, and the cast to ACCESS_ALLOWED_ACE below relies
  // on it.
  EXPECT_EQ(static_cast<ACE_HEADER*>(ace)->AceType, ACCESS_ALLOWED_ACE_TYPE);
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  // The user's SID is stored behind the TOKEN_USER structure in the same buffer, which is why the
  // buffer is larger than the type and aligned for it. If it were too small the call would fail
  // and the assertion would report it.
  alignas(TOKEN_USER) BYTE user[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  // SidStart is the first part of a SID embedded in the entry, so its address serves as the SID
  // pointer.
  EXPECT_TRUE(
      EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, reinterpret_cast<TOKEN_USER*>(user)->User.Sid));
  LocalFree(descriptor);
#else
  struct stat st {};
  ASSERT_EQ(::stat(work_root().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: everything for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
#endif
}

// An image that cannot fit the flash is refused before it is written, whatever it would unpack to.
TEST_F(FlashPlanTest, ImagesThatDoNotFitTheFlashAreRefusedUnwritten) {
  struct Case {
    const char* label;
    std::optional<std::string> flash_size;
    std::string address;
    std::size_t size;
    bool fits;
    const char* chip = "esp32s3";
  };
  // What counts is the address plus the size: 0x200000 is 2 MB, and 3 MB more end at 5 MB, past a
  // 4MB flash. In the third row 1 MB plus 1 MB ends exactly at 2 MB, which is allowed. With detect
  // or keep the limit comes from the chip, so 20 MB fails on esp32 and passes on esp32s3.
  const std::vector<Case> cases = {
      {"5 MB image, default 4MB flash", std::nullopt, "0x0", 5u << 20, false},
      {"3 MB image at 2 MB on a 4MB flash", "4MB", "0x200000", 3u << 20, false},
      {"image filling a 2MB flash exactly", "2MB", "0x100000", 1u << 20, true},
      {"5 MB image with the size detected", "detect", "0x0", 5u << 20, true},
      {"5 MB image with the size kept", "keep", "0x0", 5u << 20, true},
      // No ESP32 addresses more than 16 MB: without a stated size, that bounds each entry.
      {"20 MB image with the size detected on an esp32", "detect", "0x0", 20u << 20, false, "esp32"},
      {"20 MB image with the size kept on an esp32", "keep", "0x0", 20u << 20, false, "esp32"},
      {"20 MB image with the size kept on an esp32s3", "keep", "0x0", 20u << 20, true},
  };
  for (const Case& c : cases) {
    ordered_json m = manifest_json("big.bin");
    m["files"][0]["address"] = c.address;
    m["chip"] = c.chip;
    if (c.flash_size) m["flashSize"] = *c.flash_size;
    // Folders of earlier rounds are still there, so the check below compares with this count.
    const auto before = work_folders().size();
    auto plan = prepare(bundle(m, ZipWriter().add("big.bin", std::string(c.size, '\0'))));
    if (c.fits) {
      EXPECT_TRUE(plan) << c.label << ": " << plan.error().help.value_or("");
      continue;
    }
    ASSERT_FALSE(plan) << c.label;
    EXPECT_EQ(plan.error().code, "bundle_invalid") << c.label;
    EXPECT_EQ(plan.error().message, "Firmware image does not fit the flash.") << c.label;
    EXPECT_NE(plan.error().help.value_or("").find("big.bin"), std::string::npos) << c.label;
    const auto after = work_folders();
    // The work folder is made before the size is checked, so a refusal still adds exactly one
    // folder, without the image in it.
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_FALSE(std::filesystem::exists(after.back() / "big.bin")) << c.label;
  }
}

// An entry that unpacks to more than its directory entry declares stops being written there.
TEST_F(FlashPlanTest, WritingStopsAtTheDeclaredSize) {
  const std::size_t declared = (1u << 20) - 100000;
  ZipWriter images;
  // The data is 1048576 bytes long but the directory entry declares 100000 fewer, which is 948576.
  images.add(FixtureEntry{.name = "app.bin", .data = std::string(1u << 20, 'a'), .size_delta = -100000});
  auto plan = prepare(bundle(manifest_json(), images));
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, "bundle_extract_failed");
  const auto folders = work_folders();
  ASSERT_EQ(folders.size(), 1u);
  // The partial file stays in the folder. Its length may be anything up to the declared size,
  // since the test does not fix where within that limit writing ends.
  EXPECT_LE(std::filesystem::file_size(folders.back() / "app.bin"), declared);
}

// Once stopped, preparation writes no further image and says it was interrupted.
TEST_F(FlashPlanTest, StopEndsPreparationAsInterrupted) {
  const std::string file = bundle(manifest_json(), ZipWriter().add("app.bin", std::string(1 << 20, 'a')));
  // Set before the call, so the outcome does not depend on timing between threads.
  std::atomic<bool> stop{true};
  auto plan = prepare_flash_plan(FlashRequest{"/dev/ttyUSB0", "", file, false}, &stop);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().code, "interrupted");
  // Holds whether or not a work folder was made before the flag was seen.
  for (const auto& folder : work_folders()) EXPECT_FALSE(std::filesystem::exists(folder / "app.bin"));
  // The same request succeeds once the flag is cleared, so the flag alone caused the failure
  // above.
  stop = false;
  EXPECT_TRUE(prepare_flash_plan(FlashRequest{"/dev/ttyUSB0", "", file, false}, &stop));
}

}  // namespace
}  // namespace velmora::testing
