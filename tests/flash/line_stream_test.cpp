#include "flash/line_stream.hpp"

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

TEST(LineSplitter, CutsAtLineFeedsOnly) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},                          // only one CR goes with the LF
      {"50 %\r60 %\r70 %\n", {"50 %\r60 %\r70 %"}},  // a lone CR stays inside the line
      {"\n\r\n", {"", ""}},
      {"last", {"last"}},
      {"last\r", {"last\r"}},                    // a final line without LF keeps its CR
      {"ok\n\xff\xfe\nnext\n", {"ok", "next"}},  // not UTF-8: dropped, reading goes on
      {"caf\xc3\xa9\n\xc3\n", {"caf\xc3\xa9"}},  // a truncated sequence is not UTF-8
      {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
  };
  for (const auto& c : cases)
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{8192}})
      EXPECT_EQ(split(c.bytes, chunk), c.lines) << "chunk " << chunk << ": " << c.bytes;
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
