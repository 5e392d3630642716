#include "commands/dispatcher.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "commands/flash_task.hpp"

namespace velmora {
namespace {

CallAnswer answer_of(const CommandResult& result) {
  if (result) return {true, dump_json(*result)};
  return {false, dump_json(to_json(result.error()))};
}

class ForwardingSink final : public EventSink {
 public:
  explicit ForwardingSink(AppHandle& app) : app_(app) {}
  void emit(const FlashEvent& event) override { app_.emit(flash_event_name, to_json_text(event)); }

 private:
  AppHandle& app_;
};

// The task keeps its own copies of the bodies and roots and a share of `app`: the call is over
// when it runs. Detached: the dispatcher keeps no handle on a flash; whoever wants it to end
// sets `stop`.
void start_task(const Command& command, const CommandBodies& bodies, const ResourceRoots& roots,
                std::shared_ptr<AppHandle> app, CommandArgs args, const std::atomic<bool>& stop,
                const AnswerFn& answer) {
  auto run = [&command, bodies, roots, app = std::move(app), args = std::move(args), &stop] {
    ForwardingSink sink(*app);
    return command.run({bodies, roots, sink, stop}, args);
  };
  std::thread task =
      start_flash_task(std::move(run), [answer](const CommandResult& result) { answer(answer_of(result)); });
  if (task.joinable()) task.detach();
}

}  // namespace

bool dispatch_command(const CommandBodies& bodies, const ResourceRoots& roots, const std::shared_ptr<AppHandle>& app,
                      std::string_view name, const nlohmann::json& args, AnswerFn answer,
                      const std::atomic<bool>* stop) {
  static const std::atomic<bool> never{false};
  const Command* command = find_command(name);
  if (command == nullptr) return false;
  // Bodies return their failures; anything thrown all the same must not unwind into the
  // host's event loop, and the call must still be answered.
  try {
    auto read = command->read_args(name, args);
    if (!read) {
      answer(host::rejection(read.error()));
    } else if (command->runs == CommandRun::synchronous) {
      NullEventSink none;  // synchronous commands send no events
      answer(answer_of(command->run({bodies, roots, none, never}, *read)));
    } else {
      start_task(*command, bodies, roots, app, std::move(*read), stop ? *stop : never, answer);
    }
  } catch (const std::exception& e) {
    answer(host::rejection("command " + std::string(name) + " failed: " + e.what()));
  }
  return true;
}

}  // namespace velmora
