// Reading the manifest and inspecting bundles made on the spot.
#include <string>

#include <gtest/gtest.h>

#include "bundle/manifest.hpp"
#include "bundle_fixture.hpp"
#include "commands/commands.hpp"

namespace velmora::testing {
namespace {

using nlohmann::ordered_json;

// Each test writes a small ZIP bundle into its temporary folder and hands the path to
// inspect_firmware_bundle or read_bundle_manifest, or gives manifest text straight to
// parse_manifest. The helpers put the archive together and return its path as text, the form both
// bundle functions take. Successful calls are compared with the parsed values, and failed ones
// with the code, message and help of the error. Loops that reuse one file name must finish with a
// bundle before making the next, because the same name gives the same path.
class ManifestTest : public TempFolderTest {
 protected:
  std::string bundle(const std::string& name, ZipWriter writer, const ZipOptions& options = {}) {
    writer.write(path(name), options);
    return path(name).string();
  }
  // The method applies to manifest.json alone; app.bin goes in with the writer's own default. The
  // content "image" is what OpenedBundleReadsFurtherEntries expects to read back.
  std::string bundle_with_manifest(const std::string& name, const std::string& text, Method method = Method::deflate) {
    return bundle(name, ZipWriter().add("manifest.json", text, method).add("app.bin", "image"));
  }
};

TEST_F(ManifestTest, InspectionReportsTheManifestWhateverTheMethod) {
  for (Method method : {Method::stored, Method::deflate, Method::bzip2, Method::zstd}) {
    const auto file = bundle_with_manifest("m.zip", manifest_json().dump(2), method);
    auto info = inspect_firmware_bundle(file);
    // The error is read only when the assertion fails, because gtest evaluates the streamed
    // message just in that branch; on success there would be no error to ask for.
    ASSERT_TRUE(info) << static_cast<int>(method) << ": " << info.error().help.value_or("");
    EXPECT_EQ(*info, (FirmwareBundleInfo{"velmora-one", "esp32s3", "Velmora One"}));
  }
}

// The page warns before a flash that erases everything, so inspection tells what the flash
// plan will do: a manifest that does not say erases.
TEST_F(ManifestTest, InspectionTellsWhetherTheBundleErasesTheWholeFlash) {
  struct Case {
    const char* label;
    ordered_json eraseFirst;  // discarded: key left out
    bool expected;
  };
  const Case cases[] = {
      {"absent", ordered_json::value_t::discarded, true},
      {"null", nullptr, true},
      {"true", true, true},
      {"false", false, false},
  };
  for (const Case& c : cases) {
    ordered_json m = manifest_json();
    // A discarded value must not be stored: it would be dumped as text that is not JSON, and the
    // case would test a broken manifest. The "absent" case also relies on manifest_json() setting
    // no eraseFirst, since nothing erases the key here.
    if (!c.eraseFirst.is_discarded()) m["eraseFirst"] = c.eraseFirst;
    auto info = inspect_firmware_bundle(bundle_with_manifest("e.zip", m.dump()));
    ASSERT_TRUE(info) << c.label << ": " << info.error().message;
    EXPECT_EQ(info->eraseFirst, c.expected) << c.label;
    // The text has no space after the colon, so it is found only if to_json_text prints compact
    // JSON.
    const std::string key = c.expected ? R"("eraseFirst":true)" : R"("eraseFirst":false)";
    EXPECT_NE(to_json_text(*info).find(key), std::string::npos) << c.label;
  }
}

TEST_F(ManifestTest, DisplayNameFallsBackToProductIdOnlyWhenAbsent) {
  struct Case {
    const char* label;
    ordered_json display;  // discarded: key left out
    std::string expected;
  };
  // Null counts as absent and takes the product id, but an empty string is a given name and stays
  // empty. The spaces around the product id and chip show that neither is trimmed, not even when
  // the id stands in for the name.
  const Case cases[] = {
      {"absent", ordered_json::value_t::discarded, "  raw id "},
      {"null", nullptr, "  raw id "},
      {"empty", "", ""},
      {"given", "Shown", "Shown"},
  };
  for (const Case& c : cases) {
    ordered_json m = manifest_json();
    m["productId"] = "  raw id ";
    m["chip"] = " chip ";
    // The fixture's manifest names a product, so the key has to go before a case can leave it out.
    m.erase("displayName");
    if (!c.display.is_discarded()) m["displayName"] = c.display;
    auto info = inspect_firmware_bundle(bundle_with_manifest("d.zip", m.dump()));
    ASSERT_TRUE(info) << c.label;
    EXPECT_EQ(info->displayName, c.expected) << c.label;
    EXPECT_EQ(info->productId, "  raw id ") << c.label;
    EXPECT_EQ(info->chip, " chip ") << c.label;
  }
}

// Inspection checks nothing that only flashing needs.
TEST_F(ManifestTest, InspectionLeavesFlashingChecksAlone) {
  // The archive made below holds manifest.json alone, so an image of this name cannot be found in
  // it. The empty product id, the address that is no number and the unknown key are likewise
  // accepted by inspection.
  ordered_json m = manifest_json("not-in-archive.bin");
  m["productId"] = "";
  m["files"][0]["address"] = "zzz";
  m["unknownKey"] = {{"nested", {1, 2, 3}}};
  // The name does not end in .zip, so this also shows that inspection does not depend on the
  // file's extension.
  auto info = inspect_firmware_bundle(bundle("odd-name.bin", ZipWriter().add("manifest.json", m.dump())));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->productId, "");
  m["files"] = ordered_json::array();
  EXPECT_TRUE(inspect_firmware_bundle(bundle_with_manifest("e.zip", m.dump())));
}

TEST_F(ManifestTest, ParsedManifestKeepsAbsentOptionalsAbsent) {
  ordered_json m = manifest_json();
  // Three inputs are kept apart here: an empty string stays an empty string, null becomes nullopt,
  // and a key that is left out, as flashSize is, becomes nullopt too.
  m["flashMode"] = "";
  m["flashFreq"] = nullptr;
  // This is 2^32 - 1, the largest value an unsigned 32-bit field can hold. The next one,
  // 4294967296, is among the refused manifests in InvalidManifestsNameTheProblemAndItsPlace.
  m["baudRate"] = 4294967295U;
  m["eraseFirst"] = false;
  // The backslash must come through as written: parsing hands the path on without turning it into
  // another form.
  m["files"].push_back({{"path", "boot\\loader.bin"}, {"address", "0x0"}});
  auto parsed = parse_manifest(m.dump());
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed->flashMode, "");
  EXPECT_EQ(parsed->flashFreq, std::nullopt);
  EXPECT_EQ(parsed->flashSize, std::nullopt);
  EXPECT_EQ(parsed->baudRate, 4294967295U);
  EXPECT_EQ(parsed->eraseFirst, false);
  // The fixture brings one file and the line above added the second. This has to be an ASSERT,
  // because the next line indexes the second element.
  ASSERT_EQ(parsed->files.size(), 2U);
  EXPECT_EQ(parsed->files[1], (FirmwareManifestFile{"boot\\loader.bin", "0x0"}));
}

TEST_F(ManifestTest, EveryFailureHasItsOwnRecord) {
  ZipWriter encrypted;
  encrypted.add(FixtureEntry{.name = "manifest.json", .data = manifest_json().dump(), .password = "pw"});
  ZipWriter bad_crc;
  bad_crc.add(FixtureEntry{.name = "manifest.json", .data = manifest_json().dump(), .corrupt_crc = true});
  ZipWriter lzma;
  // The content would fail as a manifest too, for want of its required keys. The expected error
  // names the compression method, so the entry must be refused before any parsing.
  lzma.add(FixtureEntry{.name = "manifest.json", .data = "{}", .method = Method::lzma});
  // 17 MiB of spaces compress to almost nothing; the cap must refuse it unread.
  const std::string huge = manifest_json().dump() + std::string(17 << 20, ' ');
  write_file(path("text.zip"), "this is plain text\n");
  struct Case {
    std::string file;
    FlashError expected;
  };
  // The bundles are written while this table is being filled and all of them are read afterwards,
  // so each needs a file name of its own. The codes split by step: an entry that cannot be found
  // or opened, encrypted and LZMA ones included, gives bundle_missing_manifest, while a fault met
  // in reading an opened entry (checksum, UTF-8, size) gives bundle_read_failed. The huge manifest
  // has 17 MiB of spaces against a cap of 16 MiB.
  const std::vector<Case> cases = {
      {"", {"firmware_missing", "Firmware bundle is missing.", system_text(no_such_path)}},
      {path("absent.zip").string(), {"firmware_missing", "Firmware bundle is missing.", system_text(no_such_file)}},
      {path("text.zip").string(),
       {"bundle_invalid", "Firmware bundle is invalid.", "invalid Zip archive: Could not find central directory end"}},
      {bundle("cut.zip", ZipWriter().add("manifest.json", "{}").add("b", "c"), ZipOptions{.cut_directory = true}),
       {"bundle_invalid", "Firmware bundle is invalid.",
        "invalid Zip archive: Central directory lies outside the file"}},
      {bundle("none.zip", ZipWriter().add("app.bin", "x")),
       {"bundle_missing_manifest", "Firmware bundle is missing manifest.json.", "specified file not found in archive"}},
      {bundle("folder.zip", ZipWriter().add("fw/manifest.json", manifest_json().dump())),
       {"bundle_missing_manifest", "Firmware bundle is missing manifest.json.", "specified file not found in archive"}},
      {bundle("case.zip", ZipWriter().add("Manifest.JSON", manifest_json().dump())),
       {"bundle_missing_manifest", "Firmware bundle is missing manifest.json.", "specified file not found in archive"}},
      {bundle("enc.zip", encrypted),
       {"bundle_missing_manifest", "Firmware bundle is missing manifest.json.",
        "unsupported Zip archive: Password required to decrypt file"}},
      {bundle("lzma.zip", lzma),
       {"bundle_missing_manifest", "Firmware bundle is missing manifest.json.",
        "unsupported Zip archive: Compression method not supported"}},
      {bundle("crc.zip", bad_crc), {"bundle_read_failed", "Unable to read firmware manifest.", "Invalid checksum"}},
      {bundle_with_manifest("latin1.zip", "{\"productId\": \"caf\xe9\"}"),
       {"bundle_read_failed", "Unable to read firmware manifest.", "stream did not contain valid UTF-8"}},
      {bundle_with_manifest("huge.zip", huge, Method::zstd),
       {"bundle_read_failed", "Unable to read firmware manifest.", "manifest.json is larger than 16 MiB"}},
  };
  for (const Case& c : cases) {
    auto result = read_bundle_manifest(c.file);
    ASSERT_FALSE(result) << c.file;
    EXPECT_EQ(result.error(), c.expected) << c.file;
    // Inspection must pass the reader's error on unchanged, so both calls are held to the same
    // record.
    auto inspected = inspect_firmware_bundle(c.file);
    ASSERT_FALSE(inspected);
    EXPECT_EQ(inspected.error(), c.expected) << "inspection of " << c.file;
  }
}

TEST_F(ManifestTest, InvalidManifestsNameTheProblemAndItsPlace) {
  const std::string good = manifest_json().dump();
  struct Case {
    std::string text;
    std::string help_contains;
  };
  // The baudRate values -1 and 4294967296 lie just outside the unsigned 32-bit range at either
  // end. A key given twice is an error rather than the last one winning, and a byte order mark or
  // an empty text is reported at the very first position.
  const Case cases[] = {
      {"\xef\xbb\xbf" + good, "line 1 column 1"},
      {R"({"productId":"p","chip":"c"})", "missing key `files`"},
      {R"({"chip":"c","files":[]})", "missing key `productId`"},
      {R"({"productId":"p","productId":"q","chip":"c","files":[]})", "duplicate key `productId`"},
      {R"({"productId":"p","chip":"c","baudRate":"115200","files":[]})", "`baudRate`"},
      {R"({"productId":"p","chip":"c","baudRate":-1,"files":[]})", "`baudRate`"},
      {R"({"productId":"p","chip":"c","baudRate":4294967296,"files":[]})", "`baudRate`"},
      {R"({"productId":"p","chip":"c","eraseFirst":"yes","files":[]})", "`eraseFirst`"},
      {"{\"productId\":\"p\",\"chip\":\"c\",\n\"files\":[{\"path\":\"a\",\"address\":4096}]}", "`address`"},
      {R"({"productId":"p","chip":"c","files":[{"address":"0"}]})", "missing key `path`"},
      {R"({"productId":"p","chip":"c","files":{}})", "`files`"},
      {R"({"productId":"p","chip":"c","files":[]} trailing)", "line 1"},
      {R"([1,2])", "line 1 column 1"},
      {"", "line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto result = read_bundle_manifest(bundle_with_manifest("bad.zip", c.text));
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error().code, "bundle_invalid") << c.text;
    EXPECT_EQ(result.error().message, "Firmware manifest is invalid.") << c.text;
    const std::string help = result.error().help.value_or("");
    EXPECT_NE(help.find(c.help_contains), std::string::npos) << c.text << " -> " << help;
    // Every help text must give a position, also in the cases whose expected fragment is just a
    // key name.
    EXPECT_NE(help.find(" at line "), std::string::npos) << help;
  }
  auto address_fault = read_bundle_manifest(bundle_with_manifest(
      "line.zip", "{\"productId\":\"p\",\"chip\":\"c\",\n\"files\":[{\"path\":\"a\",\"address\":4096}]}"));
  ASSERT_FALSE(address_fault);
  EXPECT_TRUE(address_fault.error().help->ends_with("at line 2 column 32")) << *address_fault.error().help;
}

// The archive handed back stays usable for the images.
TEST_F(ManifestTest, OpenedBundleReadsFurtherEntries) {
  auto opened = read_bundle_manifest(bundle_with_manifest("ok.zip", manifest_json().dump()));
  ASSERT_TRUE(opened);
  // The manifest has already been read through this archive, so this shows that reading one entry
  // does not use the archive up.
  auto entry = opened->archive.open_entry("app.bin");
  ASSERT_TRUE(entry);
  EXPECT_EQ(zip::read_all(*entry, 100), "image");
}

}  // namespace
}  // namespace velmora::testing
