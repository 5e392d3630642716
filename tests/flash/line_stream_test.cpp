#include "flash/tool/line_stream.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace velmora::testing {
namespace {

std::vector<std::string> split(std::string_view bytes, std::size_t chunk) {
  std::vector<std::string> lines;
  LineSplitter splitter([&lines](std::string&& line) { lines.push_back(std::move(line)); });
  for (std::size_t i = 0; i < bytes.size(); i += chunk) splitter.feed(bytes.substr(i, chunk));
  splitter.finish();
  return lines;
}

// A lone CR ends a line as a terminal would show it: every update of a progress line is a line
// of its own, and escapes are gone.
TEST(LineSplitter, CutsLinesAsATerminalShowsThem) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"50 %\r60 %\r70 %\n", {"50 %", "60 %", "70 %"}},
      {"\rWriting 0%\rWriting 50%\n", {"Writing 0%", "Writing 50%"}},  // nothing before the first CR
      {"a\r\r\n", {"a"}},                                              // the empty piece a lone CR leaves is no line
      {"\n\r\n", {"", ""}},                                            // an empty line between line ends is one
      {"last", {"last"}},
      {"last\r", {"last"}},
      {"ok\n\xff\xfe\nnext\n", {"ok", "next"}},  // not UTF-8: dropped, reading goes on
      {"caf\xc3\xa9\n\xc3\n", {"caf\xc3\xa9"}},  // a truncated sequence is not UTF-8
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
      // esptool 5 when it takes the pipe for a terminal.
      {"\x1b[0;33mWarning:\x1b[0m text\n", {"Warning: text"}},
      {"\r\x1b[KWriting 1\r\x1b[KWriting 2\n", {"Writing 1", "Writing 2"}},
      {"\x1b[1A\x1b[2KHash of data verified.\n", {"Hash of data verified."}},
      {"\x1b[1;31m\nA fatal error\x1b[0m\n", {"", "A fatal error"}},
      {"\x1b[K\rnext\n", {"next"}},
  };
  for (const auto& c : cases)
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{8192}})
      EXPECT_EQ(split(c.bytes, chunk), c.lines) << "chunk " << chunk << ": " << c.bytes;
}

TEST(TerminalControls, AreRemovedWithWhatTheyCarry) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"\x1b[1;31mred\x1b[0m", "red"},
      {"\x1b[?25lcursor\x1b[?25h", "cursor"},                           // private parameters
      {"\x1b]0;title\atext", "text"},                                   // OSC ended by BEL
      {"\x1b]8;;https://example.org\x1b\\link\x1b]8;;\x1b\\", "link"},  // OSC ended by ESC backslash
      {"a\x1b]x\x1b[1mb", "ab"},                                        // another ESC cuts a string short
      {"\x1bPq#0\x1b\\after", "after"},                                 // other string sequences too
      {"a\x1b(Bb", "ab"},                                               // intermediate and final byte
      {"a\x1b"
       "7b\x1b"
       "8c",
       "abc"},  // two-character escapes
      {"end\x1b", "end"},
      {"a\x1b\xc3\xa9", "a\xc3\xa9"},  // a lone ESC goes, the letter after it stays
      {"\x1b[", ""},
      {"\x1b]never ended", ""},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(strip_terminal_controls(line), expected) << line;
}

TEST(LineChannel, KeepsEachSendersOrderAndClosesAfterTheLastSender) {
  constexpr int kLines = 20000;
  LineChannel channel(2);
  auto sender = [&channel](char tag) {
    for (int i = 0; i < kLines; ++i) channel.send(tag + std::to_string(i));
    channel.sender_done();
  };
  std::thread a(sender, 'a');
  std::thread b(sender, 'b');
  int next_a = 0;
  int next_b = 0;
  std::deque<std::string> batch;
  while (channel.receive(batch)) {
    for (const auto& line : batch) {
      int& next = line[0] == 'a' ? next_a : next_b;
      ASSERT_EQ(line.substr(1), std::to_string(next)) << line;
      ++next;
    }
    batch.clear();
  }
  a.join();
  b.join();
  EXPECT_EQ(next_a, kLines);
  EXPECT_EQ(next_b, kLines);
  EXPECT_FALSE(channel.receive(batch));
}

}  // namespace
}  // namespace velmora::testing
