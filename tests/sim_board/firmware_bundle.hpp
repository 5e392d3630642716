#pragma once
// Images for the simulated board as a firmware bundle a flash takes: one file per image at its
// address, for the tests that flash real firmware and then watch the board start it.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sim_board/firmware.hpp"
#include "support/bundles.hpp"

namespace velmora::sim {

inline std::filesystem::path bundle_of(const std::filesystem::path& dir, const std::string& chip,
                                       const std::vector<FlashImage>& images,
                                       const std::string& name = "firmware.zip") {
  std::string files;
  std::map<std::string, std::string> contents;
  for (const FlashImage& image : images) {
    char address[16];
    std::snprintf(address, sizeof address, "0x%x", image.address);
    const std::string file = std::string("image-") + address + ".bin";
    files += std::string(files.empty() ? "" : ",") + R"({"path":")" + file + R"(","address":")" + address + R"("})";
    contents[file] = std::string(image.bytes.begin(), image.bytes.end());
  }
  return testing::make_bundle(
      dir, R"({"productId":"p","chip":")" + chip + R"(","eraseFirst":false,"files":[)" + files + "]}", contents, name);
}

}  // namespace velmora::sim
