#pragma once
// Which application a bundle installs: the image at the app slot its own partition table starts
// first (factory, else ota_0), or else the image that describes itself as an app. Reads the
// first bytes of the unpacked images. Thread-safe.

#include "board/layout.hpp"
#include "bundle/flash_plan.hpp"

namespace velmora {

// An image that cannot be read counts as absent.
SlotContents bundle_app(const FlashPlan& plan);

}  // namespace velmora
