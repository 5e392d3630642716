// The markers of flashes that began to write and never finished: what a next start reads back,
// and what it throws away.
#include "flash/unfinished.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

TEST(Unfinished, AMarkerPerPortIsReadBackUntilCleared) {
  TempDir dir;
  const fs::path state = dir / "state" / "velmora-updater";  // not there yet: made on the first mark
  EXPECT_EQ(read_unfinished(state), std::vector<UnfinishedFlash>{});
  mark_unfinished(state, {"/dev/ttyUSB1", "vm-200"});
  mark_unfinished(state, {"rfc2217://bench:4000", "vm-300"});
  mark_unfinished(state, {"/dev/ttyUSB1", "vm-201"});  // the same port again replaces its marker
  EXPECT_EQ(read_unfinished(state),
            (std::vector<UnfinishedFlash>{{"/dev/ttyUSB1", "vm-201"}, {"rfc2217://bench:4000", "vm-300"}}));
  clear_unfinished(state, "/dev/ttyUSB1");
  clear_unfinished(state, "/dev/ttyUSB9");  // none there: nothing happens
  EXPECT_EQ(read_unfinished(state), (std::vector<UnfinishedFlash>{{"rfc2217://bench:4000", "vm-300"}}));
  // Written whole through a new file and a rename: nothing but the marker is left behind.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(state)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{detail::unfinished_file_name("rfc2217://bench:4000")});
}

TEST(Unfinished, AMarkerThatIsNotOneIsIgnoredAndRemoved) {
  const std::string port_file = detail::unfinished_file_name("/dev/ttyACM0");
  const struct {
    const char* what;
    std::string name;
    std::string text;
  } cases[] = {
      {"empty", port_file, ""},
      {"not JSON", port_file, "{\"port\": \"/dev/ttyACM0\""},
      {"an array", port_file, R"(["/dev/ttyACM0"])"},
      {"no port", port_file, R"({"productId":"vm-200"})"},
      {"an empty port", detail::unfinished_file_name(""), R"({"port":"","productId":"vm-200"})"},
      {"a port that is a number", port_file, R"({"port":7,"productId":"vm-200"})"},
      {"no product", port_file, R"({"port":"/dev/ttyACM0"})"},
      {"under another port's name", detail::unfinished_file_name("/dev/ttyACM1"),
       R"({"port":"/dev/ttyACM0","productId":"vm-200"})"},
      {"far too large", port_file, R"({"port":"/dev/ttyACM0","productId":")" + std::string(100000, 'x') + "\"}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    mark_unfinished(dir.path(), {"/dev/ttyUSB0", "vm-100"});
    write_file(dir / c.name, c.text);
    write_file(dir / "notes.txt", "not a marker");
    EXPECT_EQ(read_unfinished(dir.path()), (std::vector<UnfinishedFlash>{{"/dev/ttyUSB0", "vm-100"}})) << c.what;
    EXPECT_FALSE(fs::exists(dir / c.name)) << c.what;
    EXPECT_TRUE(fs::exists(dir / "notes.txt")) << c.what << ": only markers are ours to remove";
  }
}

}  // namespace
}  // namespace velmora::testing
