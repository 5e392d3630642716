// Process entry of the app: runs the host until the window is closed.
#include <cstdio>
#include <cstdlib>

#include "app/run.hpp"

int main() {
  velmora::run();
  // A flash may still be running on its worker thread; ending here without static destructors
  // leaves it nothing half torn down to trip over, and leaves the flashing tool to run.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}
