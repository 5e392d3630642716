// A fake tool prints 200,000 lines shaped like the real tool's output. The same output is read
// once by a plain loop over a pipe (the baseline) and once by a whole flash run whose sink
// writes every event as JSON. Prints lines per second for both and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "commands/commands.hpp"
#include "support/bundles.hpp"
#include "support/environment.hpp"
#include "support/fake_tool.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace velmora;
using namespace velmora::testing;
using Clock = std::chrono::steady_clock;

constexpr long kLines = 200000;

// Writes every event as a JSON line, as a host forwarding events would; with no file it only
// counts, which leaves the run's own cost.
struct JsonSink final : EventSink {
  explicit JsonSink(std::FILE* out) : out_(out) {}
  void emit(const FlashEvent& event) override {
    ++events;
    if (out_ == nullptr) return;
    const std::string text = to_json_text(event);
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fputc('\n', out_);
  }
  std::FILE* out_;
  long events = 0;
};

double seconds(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long plain_read(const FakeTool& tool) {
  std::FILE* pipe = ::popen(("'" + tool.file().string() + "'").c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed");
  char* line = nullptr;
  std::size_t capacity = 0;
  long lines = 0;
  while (::getline(&line, &capacity, pipe) != -1) ++lines;
  std::free(line);
  ::pclose(pipe);
  return lines;
}

}  // namespace

int main() {
  TempDir tmp;
  const FakeTool tool(tmp / "res");
  tool.scenario("out Connecting....\\n\nprogress " + std::to_string(kLines - 2) +
                "\nout Hard resetting via RTS pin...\\n\n");
  const auto bundle =
      make_bundle(tmp.path(),
                  R"({"productId":"bench","chip":"esp32s3","files":[)"
                  R"({"path":"bootloader.bin","address":"0x1000"},{"path":"app.bin","address":"0x10000"}]})",
                  {{"bootloader.bin", std::string(0x2000, 'b')}, {"app.bin", std::string(0x40000, 'a')}});
  // The board's port, which this machine does not have, is listed by the test seam.
  write_file(tmp / "ports.json",
             R"([{"name":"/dev/ttyUSB0","description":null,"portType":"usb","vid":12346,"pid":4097}])");
  const ScopedEnv seam("VELMORA_TEST_SERIAL_PORTS", (tmp / "ports.json").string());
  std::FILE* sink_file = std::fopen("/dev/null", "w");
  long plain_lines = 0;
  bool ok = true;
  auto timed_run = [&](std::FILE* out) {
    return seconds([&] {
      JsonSink sink(out);
      const auto result = run_flash(roots_at(tmp / "res"), sink,
                                    FlashRequest{"/dev/ttyUSB0", "bench", bundle.string(), false});
      ok = ok && result.has_value() && sink.events == kLines + 3;
    });
  };

  // The three take turns and each keeps its best round: on a shared machine the best round is
  // the one least disturbed by other work, and taking turns spreads the disturbance evenly.
  double plain = 1e9;
  double with_json = 1e9;
  double counting = 1e9;
  for (int round = 0; round < 5; ++round) {
    plain = std::min(plain, seconds([&] { plain_lines = plain_read(tool); }));
    with_json = std::min(with_json, timed_run(sink_file));
    counting = std::min(counting, timed_run(nullptr));
  }
  std::fclose(sink_file);

  if (!ok || plain_lines != kLines) {
    std::fprintf(stderr, "unexpected result: plain reader saw %ld lines, runs ok: %d\n", plain_lines, ok);
    return 1;
  }
  const auto rate = [](double seconds) { return static_cast<double>(kLines) / seconds; };
  std::printf("plain pipe reader:           %9.0f lines/s\n", rate(plain));
  std::printf("flash run, JSON sink:        %9.0f lines/s  ratio %.2f\n", rate(with_json), plain / with_json);
  std::printf("flash run, counting sink:    %9.0f lines/s  ratio %.2f\n", rate(counting), plain / counting);
  return 0;
}
