#include "flash/flash_run.hpp"

#include <deque>
#include <memory>
#include <vector>

#include "bundle/flash_plan.hpp"
#include "flash/classify.hpp"
#include "flash/line_stream.hpp"
#include "flash/tool.hpp"
#include "flash/tool_output.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "records/errors.hpp"
#include "records/stages.hpp"
#include "serial/port_check.hpp"

namespace velmora::detail {
namespace {

// Progress given here is of the whole flash (its start and its end).
void emit(EventSink& sink, std::string level, std::string message, std::optional<std::string> stage,
          std::optional<float> progress) {
  std::optional<std::string> scope;
  if (progress) scope = std::string(stages::progress_of_flash);
  sink.emit(FlashEvent{std::move(level), std::move(message), std::move(stage), progress, std::move(scope)});
}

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
                                       EventSink& sink, const FlashRunParts& parts) {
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

std::expected<FlashOutcome, FlashError> run_flash_with(const ResourceRoots& roots, EventSink& sink,
                                                       const FlashRequest& request, const FlashRunParts& parts) {
  if (text::trim(request.port).empty()) return std::unexpected(errors::port_missing());
  // What the system can tell about the port is told now, in its own terms, before anything is
  // unpacked; the tool would only say "permission denied" or fail to connect.
  if (auto problem = check_port_for_flash(request.port, parts.stop)) return std::unexpected(std::move(*problem));
  emit(sink, "info", "Starting flash sequence.", std::string(stages::connecting), 0.0f);

  auto tool = locate_tool(roots);
  if (!tool) return std::unexpected(tool.error());
  const auto stopped = [&] { return parts.stop != nullptr && parts.stop->load(); };
  auto plan =
      prepare_flash_plan(request.firmwarePath, request.port, request.productId, request.factoryRestore, parts.stop);
  if (!plan) return std::unexpected(plan.error());
  if (stopped()) return std::unexpected(errors::interrupted());
  const ToolInvocation invocation = build_invocation(*tool, *plan);
  emit(sink, "info", "Connecting to device.", std::string(stages::connecting), std::nullopt);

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
  if (*exit_code == 0) {
    if (request.removeWorkFolderOnSuccess) remove_work_folder(*plan);
    emit(sink, "info", "Flash complete.", std::string(stages::complete), 100.0f);
    return FlashOutcome{true, "Flash complete."};
  }
  // The tool was stopped on the user's request: its failure says nothing about the board.
  if (stopped()) return std::unexpected(errors::interrupted());
  FlashError failure = classify_failure(join_lines(transcript));
  emit(sink, "error", failure.message, "error", std::nullopt);
  return std::unexpected(std::move(failure));
}

}  // namespace velmora::detail
