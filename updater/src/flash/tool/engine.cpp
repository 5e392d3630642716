#include "flash/tool/engine.hpp"

#include <deque>
#include <vector>

#include "flash/tool/classify.hpp"
#include "flash/tool/invocation.hpp"
#include "flash/tool/line_stream.hpp"
#include "flash/tool/output.hpp"
#include "platform/paths.hpp"
#include "records/errors.hpp"
#include "records/stages.hpp"

namespace velmora {
namespace {

// What the line loop carries from one line to the next. The event is reused so that its
// stage text keeps its storage from line to line.
struct LineState {
  std::vector<std::string> transcript;  // every line, joined only when a failure is classified
  FlashEvent event{"info", {}, std::nullopt, std::nullopt, std::nullopt};
};

void handle_line(std::string&& line, const ToolInvocation& invocation, LineState& state, EventSink& sink) {
  if (const auto stage = detect_stage(line, invocation)) state.event.stage = *stage;
  // The tool measures each image on its own.
  if (const auto progress = extract_progress(line)) {
    state.event.progress = progress;
    state.event.progressScope = std::string(stages::progress_of_image);
  }
  state.event.message = std::move(line);
  sink.emit(state.event);
  state.transcript.push_back(std::move(state.event.message));
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::size_t size = 0;
  for (const auto& l : lines) size += l.size() + 1;
  std::string text;
  text.reserve(size);
  for (const auto& l : lines) text.append(l).push_back('\n');
  return text;
}

// Starts both readers, forwards every line until both pipes are closed and joins the readers.
// Returns the lines, in the order they arrived.
std::vector<std::string> stream_output(OutputPipe& out, OutputPipe& err, const ToolInvocation& invocation,
                                       EventSink& sink, const ToolRunParts& parts) {
  LineChannel channel(2);
  std::vector<std::thread> readers;
  try {
    readers.push_back(parts.start_thread([&out, &channel] { read_lines(out, channel); }));
    readers.push_back(parts.start_thread([&err, &channel] { read_lines(err, channel); }));
  } catch (...) {
    // A started reader still uses the channel and its pipe: it must end before they go away.
    for (auto& reader : readers) reader.join();
    throw;
  }
  LineState state;
  std::deque<std::string> batch;
  while (channel.receive(batch)) {
    for (auto& line : batch) handle_line(std::move(line), invocation, state, sink);
    batch.clear();
  }
  for (auto& reader : readers) reader.join();
  return std::move(state.transcript);
}

}  // namespace

std::expected<FlashDone, FlashError> ToolEngine::flash(const FlashPlan& plan, EventSink& sink,
                                                       const std::atomic<bool>* stop) {
  const ToolRunParts& parts = parts_;
  const ToolInvocation invocation = build_invocation(program_, plan, port_);
  auto child = parts.launcher->spawn(
      invocation.program, invocation.arguments,
      SpawnOptions{path_from_utf8(invocation.workingFolder), tool_environment(current_environment())});
  if (!child) return std::unexpected(errors::flash_spawn_failed(child.error()));
  const auto out = (*child)->take_stdout();
  const auto err = (*child)->take_stderr();
  if (!out || !err) return std::unexpected(errors::flash_pipe_failed());

  const std::vector<std::string> transcript = stream_output(*out, *err, invocation, sink, parts);
  const auto exit_code = (*child)->wait();
  if (!exit_code) return std::unexpected(errors::flash_wait_failed(exit_code.error()));
  // The tool has reset the board itself ("--after hard_reset"); it names no facts we keep.
  if (*exit_code == 0) return FlashDone{};
  // The tool was stopped on the user's request: its failure says nothing about the board.
  if (stop != nullptr && stop->load()) return std::unexpected(errors::interrupted());
  return std::unexpected(classify_failure(join_lines(transcript)));
}

}  // namespace velmora
