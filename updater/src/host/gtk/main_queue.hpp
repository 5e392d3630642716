#pragma once
// The one place that hands work to the GTK main thread. Work runs in the order it was posted,
// whichever thread posted it, so events and answers reach the page in the order produced.

#include <functional>

namespace velmora::host::detail {

// Thread-safe. Work runs only while the main loop runs.
void post_to_main(std::function<void()> work);

}  // namespace velmora::host::detail
