// Writing into a work folder that someone has prepared with links: nothing may leave it.
#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "bundle/work_folder.hpp"
#include "bundle_fixture.hpp"

namespace velmora::testing {
namespace {

class WorkFolderTest : public TempFolderTest {};

#ifndef _WIN32
// Windows refuses reparse points instead; Wine cannot make them, so that needs a real machine.
TEST_F(WorkFolderTest, LinksInsideTheFolderNeverRedirectAWrite) {
  const auto work = path("work");
  const auto outside = path("outside");
  std::filesystem::create_directories(work / "real");
  std::filesystem::create_directories(outside);
  write_file(outside / "target.bin", "ORIGINAL");
  std::filesystem::create_directory_symlink(outside, work / "linked");
  std::filesystem::create_symlink(outside / "target.bin", work / "app.bin");
  std::filesystem::create_symlink(outside / "new.bin", work / "dangling.bin");
  ASSERT_EQ(::mkfifo((work / "fifo.bin").c_str(), 0600), 0);

  ZipWriter writer;
  writer.add("x", "NEW CONTENT");
  writer.write(path("w.zip"));
  auto archive = zip::Archive::open(path("w.zip").string());
  ASSERT_TRUE(archive);

  detail::WorkFolder folder{work, *files::open_folder(work)};
  struct Case {
    std::string target;
    bool succeeds;
  };
  const Case cases[] = {
      {"linked/target.bin", false},
      {"linked/sub/new.bin", false},
      {"app.bin", false},
      {"dangling.bin", false},
      {"fifo.bin", false},
      {"real/./ok.bin", true},
      {"a//b/ok.bin", true},
      {"", false},
      {"real/", false},
  };
  for (const Case& c : cases) {
    auto entry = archive->open_entry("x");
    ASSERT_TRUE(entry);
    auto written = detail::extract_to(folder, c.target, *entry);
    EXPECT_EQ(written.has_value(), c.succeeds) << c.target;
  }
  EXPECT_EQ(read_file(outside / "target.bin"), "ORIGINAL");
  EXPECT_FALSE(std::filesystem::exists(outside / "new.bin"));
  EXPECT_FALSE(std::filesystem::exists(outside / "sub"));
  EXPECT_EQ(read_file(work / "real" / "ok.bin"), "NEW CONTENT");
  EXPECT_EQ(read_file(work / "a" / "b" / "ok.bin"), "NEW CONTENT");
}
#endif

TEST(PathChecks, TellInvalidFromUnsafe) {
  using detail::PathVerdict;
  // "b.." is unsafe: Windows would drop its trailing dots and open "b".
  const std::pair<std::string, PathVerdict> cases[] = {
      {"app.bin", PathVerdict::ok},      {"./app.bin", PathVerdict::ok}, {"", PathVerdict::ok},
      {"a/./b", PathVerdict::ok},        {"..a/.b", PathVerdict::ok},    {"ab:c", PathVerdict::ok},
      {"1:/x", PathVerdict::ok},         {"C:/x", PathVerdict::invalid}, {"z:/", PathVerdict::invalid},
      {"//x", PathVerdict::invalid},     {"///x", PathVerdict::invalid}, {"/x", PathVerdict::unsafe},
      {"C:", PathVerdict::unsafe},       {"C:x", PathVerdict::unsafe},   {"..", PathVerdict::unsafe},
      {"a//..//b", PathVerdict::unsafe}, {"a/..", PathVerdict::unsafe},  {"..a/b..", PathVerdict::unsafe},
  };
  for (const auto& [p, verdict] : cases) EXPECT_EQ(detail::check_path(p), verdict) << p;
}

#ifdef _WIN32
// The work root is in the user's own temporary folder, which Windows takes from TMP first.
TEST(WorkRoot, IsInTheUsersTemporaryFolder) {
  const ScopedEnv tmp("TMP", "C:\\some\\where");
  EXPECT_EQ(files::work_root(), std::filesystem::path(L"C:\\some\\where\\velmora-updater"));
}
#else
// The work root is the user's own, in TMPDIR when it names a folder; an empty TMPDIR is unset.
TEST(WorkRoot, IsPerUserAndIgnoresAnEmptyTmpdir) {
  const std::string mine = "velmora-updater-" + std::to_string(::geteuid());
  {
    const ScopedEnv tmpdir("TMPDIR", "/some/where");
    EXPECT_EQ(files::work_root(), std::filesystem::path("/some/where") / mine);
  }
  const ScopedEnv empty("TMPDIR", "");
  EXPECT_EQ(files::work_root(), std::filesystem::path("/tmp") / mine);
}
#endif

}  // namespace
}  // namespace velmora::testing
