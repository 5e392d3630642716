#pragma once
// The one place that hands work to the GTK main thread. Work runs in the order it was posted,
// whichever thread posted it, so events and answers reach the page in the order produced.

#include <chrono>
#include <functional>

#include "host/ui_thread.hpp"

namespace velmora::host::detail {

// Thread-safe. Work runs only while the main loop runs.
void post_to_main(std::function<void()> work);

// Runs `work` on the main thread once `delay` has passed; not ordered with post_to_main.
// Thread-safe.
void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work);

// The two above as the host's UiThread. Lives for the whole process.
UiThread& main_thread();

}  // namespace velmora::host::detail
