// The file calls with Windows names: UTF-8 paths with non-ASCII letters and blanks, and the work
// folder's handle walk refusing names that would leave the folder or write a hidden stream.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/files.hpp"
#include "platform/os_error.hpp"
#include "platform/paths.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

// Both names are spelled as UTF-8 bytes for the calls under test. The tests spell them again as u8
// literals for std::filesystem, so the two conversions check each other.
const std::string kFolderName = "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac";  // "Café 日本"
const std::string kFileName = "\xc3\xa9t\xc3\xa9 image.bin";             // "été image.bin"

TEST(WindowsFiles, Utf8PathsWithBlanksAndNonAsciiLettersReachTheRightFile) {
  TempDir tmp;
  const fs::path folder = tmp.path() / fs::path(u8"Caf\u00e9 \u65e5\u672c");
  fs::create_directories(folder);
  // The temporary stream closes at the end of this statement, so the 7 bytes are written before
  // the file is opened below.
  std::ofstream(folder / fs::path(u8"\u00e9t\u00e9 image.bin"), std::ios::binary) << "payload";

  // One backslash and one slash on purpose: both separators must work in the same path.
  const std::string utf8 = utf8_from_path(tmp.path()) + "\\" + kFolderName + "/" + kFileName;
  auto opened = files::open_for_reading(utf8);
  ASSERT_TRUE(opened.has_value()) << os_error_text(opened.error());
  EXPECT_EQ(opened->size, 7u);
  char bytes[8] = {};
  // Asks for 8 bytes of a 7-byte file: the read stops short at the end, and the untouched eighth
  // byte stays zero and ends the string for the comparison below.
  EXPECT_EQ(files::read_at(opened->file.get(), 0, bytes, sizeof bytes), 7u);
  EXPECT_STREQ(bytes, "payload");
  // Paths compare element by element, so the slash in the text does not make them differ.
  EXPECT_EQ(path_from_utf8(utf8), folder / fs::path(u8"\u00e9t\u00e9 image.bin"));
  EXPECT_EQ(files::file_size(path_from_utf8(utf8)), 7u);

  // A folder is refused with the same "is a directory" as elsewhere.
  auto dir = files::open_for_reading(utf8_from_path(folder));
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error(), EISDIR);
}

TEST(WindowsFiles, TheWorkFolderWalkWritesByHandleAndRefusesNamesThatLeaveIt) {
  TempDir tmp;
  const fs::path root = tmp.path() / "work";
  const auto made = files::make_private_folder(root);
  ASSERT_TRUE(made.has_value()) << os_error_text(made.error());
  auto folder = files::open_folder(root);
  ASSERT_TRUE(folder.has_value()) << os_error_text(folder.error());

  // Nothing has made this folder yet, so enter_folder is expected to create it as well as open it.
  auto inner = files::enter_folder(folder->get(), kFolderName);
  ASSERT_TRUE(inner.has_value()) << os_error_text(inner.error());
  auto file = files::create_file(inner->get(), kFileName);
  ASSERT_TRUE(file.has_value()) << os_error_text(file.error());
  ASSERT_TRUE(files::write_all(file->get(), "abc", 3).has_value());
  ASSERT_TRUE(files::close(std::move(*file)).has_value());
  // Looked up by full path, apart from the handles, to show that the file landed inside the work
  // folder.
  EXPECT_EQ(fs::file_size(root / fs::path(u8"Caf\u00e9 \u65e5\u672c") / fs::path(u8"\u00e9t\u00e9 image.bin")), 3u);

  // Writing again truncates; a folder in the file's place is refused.
  auto again = files::create_file(inner->get(), kFileName);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(files::close(std::move(*again)).has_value());
  // Nothing was written after the second create, so a size of 0 means the earlier 3 bytes were cut
  // off.
  EXPECT_EQ(fs::file_size(root / fs::path(u8"Caf\u00e9 \u65e5\u672c") / fs::path(u8"\u00e9t\u00e9 image.bin")), 0u);
  auto on_folder = files::create_file(folder->get(), kFolderName);
  ASSERT_FALSE(on_folder.has_value());
  EXPECT_EQ(on_folder.error(), EISDIR);

  // Relative names, names with a colon, both separators and the empty name: each must fail with
  // the same code in create_file, while enter_folder only has to fail.
  for (const std::string name : {"..", ".", "a:b", "stream.bin:hidden", "sub\\x.bin", "sub/x.bin", ""}) {
    auto refused = files::create_file(folder->get(), name);
    ASSERT_FALSE(refused.has_value()) << name;
    EXPECT_EQ(refused.error(), win32_error(ERROR_INVALID_NAME)) << name;
    EXPECT_FALSE(files::enter_folder(folder->get(), name).has_value()) << name;
  }
  // On NTFS "a:b" means stream "b" of file "a", so a leftover "a" would show that the name had
  // reached the file system.
  EXPECT_FALSE(fs::exists(root / "a"));
  EXPECT_FALSE(fs::exists(tmp.path() / "x.bin"));
}

}  // namespace
}  // namespace velmora::testing
