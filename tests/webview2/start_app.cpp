// The WebView2 host as the app starts it (the loader DLL beside the executable, the missing
// runtime's box), showing the host tests' pages; ends with status 1 when the host cannot run.
#include <cstdio>

#include "host/host.hpp"

namespace velmora::host {
const ContentTable& test_content_table();
}

int main() {
  using namespace velmora::host;
  auto builder = make_host_builder();
  builder->add_plugin(make_dialog_plugin()).add_plugin(make_opener_plugin(system_link_launcher()));
  AppContext context;
  context.content = &test_content_table();
  context.grant = &main_window_grant();
  if (auto ran = builder->run(context); !ran) {
    std::fprintf(stderr, "error while running the host: %s\n", ran.error().c_str());
    return 1;
  }
  return 0;
}
