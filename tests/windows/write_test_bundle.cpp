// Test helper: writes a firmware bundle (a manifest naming two images, and the images) to the
// path given, with the fixture ZIP writer, for tests that drive velmora-flash.exe from a script.
//   write_test_bundle <file.zip>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "support/zip_writer.hpp"

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: write_test_bundle <file.zip>\n", stderr);
    return 2;
  }
  try {
    velmora::testing::ZipWriter()
        .add("manifest.json",
             R"({"productId":"velmora-s3-devkit","displayName":"Velmora S3 DevKit","chip":"esp32s3",)"
             R"("files":[{"path":"bootloader.bin","address":"0x1000"},{"path":"app.bin","address":"0x10000"}]})")
        .add("bootloader.bin", std::string(0x1000, 'b'))
        .add("app.bin", std::string(0x4000, 'a'))
        .write(std::filesystem::absolute(std::filesystem::path(argv[1])));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "write_test_bundle: %s\n", e.what());
    return 1;
  }
  return 0;
}
