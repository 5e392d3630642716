#pragma once
// Finding a board's port again after it left the bus and came back (a board on the chip's own
// USB port does at every reset).

#include <optional>
#include <string>
#include <vector>

#include "records/records.hpp"

namespace velmora {

// The port's name now: the same name when it is listed again, else the one port with the same
// USB vendor and product ids. Nothing when neither is listed, or when several ports share those
// ids (it could be another board). The listing carries no USB serial number, so two boards of
// one kind are told apart only by name. Pure.
std::optional<std::string> find_port_again(const SerialDeviceInfo& before, const std::vector<SerialDeviceInfo>& now);

}  // namespace velmora
