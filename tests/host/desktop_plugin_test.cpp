// The desktop plug-in's own part on every system, with the desktop's dialogs stood in for:
// Save log writes the chosen file whole or not at all and touches nothing else in its folder,
// whatever lies there; paths are UTF-8 text however the system spells them.
#include <gtest/gtest.h>

#include <set>

#include "fake_window.hpp"
#include "platform/paths.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace velmora::testing {
namespace {

using json = nlohmann::json;
using testing::TempDir;
namespace fs = std::filesystem;

// Each test sets the dialog's answer in `chosen_` (directly or through `save`), runs one operation
// through `call`, then checks the folder itself rather than trusting the answer alone.
class DesktopPlugin : public ::testing::Test {
 protected:
  // The save dialog answers with `chosen_`.
  DesktopPlugin()
      : plugin_(host::make_desktop_plugin(
            {[this](host::HostWindow&, const std::string&, std::function<void(std::optional<std::string>)> done) {
               // Read when the dialog is asked, not when the plug-in is built, so a test may
               // change `chosen_` between calls. It answers at once, on the caller's stack.
               done(chosen_);
             },
             nullptr, nullptr, nullptr})) {}

  // The answer must come before `handle` returns: `got` is read straight afterwards and the
  // callback refers to this frame. Without an answer the result is false with the text
  // "unanswered", which is valid JSON, so the test fails on a comparison and not in the parser.
  std::pair<bool, json> call(std::string_view operation, const json& args) {
    host::CallAnswer got{false, "\"unanswered\""};
    host::AnswerFn answer = [&](host::CallAnswer a) { got = std::move(a); };
    EXPECT_TRUE(plugin_->handle(window_, operation, args, answer));
    return {got.ok, json::parse(got.json)};
  }
  std::pair<bool, json> save(const fs::path& target, const std::string& text) {
    chosen_ = utf8_from_path(target);
    return call("save_text", {{"text", text}, {"suggestedName", "velmora-log.txt"}});
  }
  // Names of the folder's direct entries, without their contents. As a set it does not depend on
  // the order in which the system lists them.
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) out.insert(utf8_from_path(entry.path().filename()));
    return out;
  }

  TempDir dir_;
  FakeWindow window_;
  std::optional<std::string> chosen_;
  // Declared last and so destroyed first, while the window and the answer its dialog callback
  // reads still exist.
  std::unique_ptr<host::Plugin> plugin_;
};

TEST_F(DesktopPlugin, SavingReplacesTheTargetAndLeavesAFileAtTheOldTemporaryNameAlone) {
  // Both rounds share one folder, so the second also finds the first round's files; `before` is
  // taken anew in each round for that reason.
  for (const bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "over an older log" : "a new file");
    const fs::path target = dir_ / (target_exists ? "old.txt" : "new.txt");
    // Longer than the new log, so writing over it without truncating would leave a tail that the
    // comparison below catches.
    if (target_exists) testing::write_file(target, "an older log, longer than the new one\n");
    // Someone's file at the name a save once wrote through first.
    fs::path decoy = target;
    // Adds to the name without a separator, giving "new.txt.partial" beside "new.txt"; `/=` would
    // make a path inside it.
    decoy += ".partial";
    testing::write_file(decoy, "someone else's file\n");
    const std::set<std::string> before = names();

    EXPECT_EQ(save(target, "Velmora Updater log\n\n[info] one\n"), (std::pair{true, json(utf8_from_path(target))}));
    EXPECT_EQ(testing::read_file(target), "Velmora Updater log\n\n[info] one\n");
    EXPECT_EQ(testing::read_file(decoy), "someone else's file\n");
    // With an older log present the name is already in the set and the insert changes nothing;
    // otherwise the target is the one new name.
    std::set<std::string> expected = before;
    expected.insert(utf8_from_path(target.filename()));
    EXPECT_EQ(names(), expected) << "nothing else is left in the folder";
  }
}

TEST_F(DesktopPlugin, AFailedSaveSaysWhyAndLeavesEveryFileAsItWas) {
  // A folder where the log would go cannot be replaced by it.
  const fs::path target = dir_ / "velmora-log.txt";
  // The child makes the target a folder that is not empty, which a rename cannot replace either.
  fs::create_directories(target / "inside");
  fs::path decoy = target;
  decoy += ".partial";
  testing::write_file(decoy, "someone else's file\n");
  const std::set<std::string> before = names();

  const auto [ok, value] = save(target, "log\n");
  EXPECT_FALSE(ok);
  // The reason after the colon differs between systems, so just its fixed start and its closing
  // bracket are checked.
  EXPECT_TRUE(value.get<std::string>().starts_with("cannot write " + utf8_from_path(target) + ": ")) << value;
  EXPECT_TRUE(value.get<std::string>().ends_with(")")) << "the system's reason, with its number: " << value;
  EXPECT_EQ(testing::read_file(decoy), "someone else's file\n");
  // Also shows that a failed save leaves no half-written file of its own behind under another
  // name.
  EXPECT_EQ(names(), before);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

#ifndef _WIN32
TEST_F(DesktopPlugin, ALinkAtTheOldTemporaryNameIsNotFollowed) {
  const fs::path target = dir_ / "velmora-log.txt";
  const fs::path elsewhere = dir_ / "elsewhere.txt";
  testing::write_file(elsewhere, "not to be overwritten\n");
  fs::path link = target;
  link += ".partial";
  // A save that opened this name for writing would go through the link and overwrite `elsewhere`.
  // Both the text there and the link itself are checked afterwards.
  fs::create_symlink(elsewhere, link);

  EXPECT_TRUE(save(target, "log\n").first);
  EXPECT_EQ(testing::read_file(target), "log\n");
  EXPECT_EQ(testing::read_file(elsewhere), "not to be overwritten\n");
  EXPECT_TRUE(fs::is_symlink(link));
}
#endif

TEST_F(DesktopPlugin, PathsWithLettersBeyondAsciiAreSavedAndMeasuredByTheirName) {
  // Spelled as UTF-8 bytes, so the value does not depend on the encoding the compiler assumes for
  // the source.
  const std::string folder = "Jos\xc3\xa9 \xe2\x80\x94 \xc3\xbc";  // "José — ü"
  const fs::path dir = dir_ / path_from_utf8(folder);
  fs::create_directories(dir);
  const std::string target = utf8_from_path(dir / path_from_utf8("log \xc3\xa9.txt"));
  chosen_ = target;
  // No `suggestedName` is given here, and the save must still succeed.
  EXPECT_EQ(call("save_text", {{"text", "log\n"}}), (std::pair{true, json(target)}));
  EXPECT_EQ(testing::read_file(path_from_utf8(target)), "log\n");

  testing::write_file(dir / path_from_utf8("b\xc3\xa9.zip"), std::string(12345, 'x'));
  // The size is the length in bytes of the contents written above, 12345, reached through a name
  // that is not plain ASCII.
  EXPECT_EQ(call("file_size", {{"path", utf8_from_path(dir / path_from_utf8("b\xc3\xa9.zip"))}}),
            (std::pair{true, json(12345)}));
  // A file that does not exist is a successful call with null, not a failure.
  EXPECT_EQ(call("file_size", {{"path", utf8_from_path(dir / "missing.zip")}}), (std::pair{true, json(nullptr)}));
}

}  // namespace
}  // namespace velmora::testing
