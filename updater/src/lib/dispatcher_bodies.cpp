// The real command bodies, apart from the dispatcher so that tests can link a dispatcher
// with bodies of their own.
#include "lib/dispatcher.hpp"

namespace velmora {

CommandBodies real_command_bodies() {
  return {list_products, list_serial_devices, inspect_firmware_bundle, run_flash_until, find_portless_adapters};
}

}  // namespace velmora
