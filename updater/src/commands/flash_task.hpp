#pragma once
// A flash as a task: the app's page and velmora-flash both run each flash on a thread of its
// own, and a flash that ends abnormally must still end with a result. Whatever the run throws,
// and a thread that cannot be started, become "flash_task_failed" with their own description.

#include <exception>
#include <expected>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "records/errors.hpp"
#include "records/records.hpp"

namespace velmora {

namespace detail {
inline constexpr const char* unknown_task_end = "the flashing task ended with an unknown exception";
}  // namespace detail

// Runs `run` (returning std::expected<T, FlashError>) and gives its result; nothing escapes.
template <typename Run>
std::invoke_result_t<Run&> run_flash_task(Run& run) {
  try {
    return run();
  } catch (const std::exception& e) {
    return std::unexpected(errors::flash_task_failed(e.what()));
  } catch (...) {
    return std::unexpected(errors::flash_task_failed(detail::unknown_task_end));
  }
}

// Starts `run` as a flash task on a thread of its own and hands its result to `done` there.
// When no thread can be started, `done` gets the task failure on the calling thread and the
// thread returned is empty (not joinable). Either way `done` is called exactly once.
template <typename Run, typename Done>
std::thread start_flash_task(Run run, Done done) {
  using Result = std::invoke_result_t<Run&>;
  auto shared_done = std::make_shared<Done>(std::move(done));
  try {
    return std::thread([run = std::move(run), shared_done]() mutable { (*shared_done)(run_flash_task(run)); });
  } catch (const std::exception& e) {
    (*shared_done)(Result(std::unexpected(errors::flash_task_failed(e.what()))));
    return {};
  }
}

}  // namespace velmora
