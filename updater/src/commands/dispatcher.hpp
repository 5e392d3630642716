#pragma once
// The command dispatcher: the one handler of the page's application commands.
// It finds the command in the table, reads its arguments, runs the body and answers the call
// exactly once. No GUI here: the host hands it the call and a way to answer, and the tests
// drive it directly.

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands/command_table.hpp"
#include "config/resources.hpp"
#include "host/call.hpp"

namespace velmora {

// The dispatcher answers calls the way the host hands them over.
using host::AnswerFn;
using host::AppHandle;
using host::CallAnswer;

inline constexpr std::string_view flash_event_name = "flash:event";

// Handles one call of the page. Returns false, without answering, when the name is none of
// the commands (matched exactly): the host then rejects the call with its own text.
// The synchronous commands run and answer on the calling thread; flash_device answers later
// from a thread of its own, which keeps `app` and a copy of `roots` alive while it runs.
// Thread-safe.
bool dispatch_command(const CommandBodies& bodies, const ResourceRoots& roots, const std::shared_ptr<AppHandle>& app,
                      std::string_view name, const nlohmann::json& args, AnswerFn answer);

}  // namespace velmora
