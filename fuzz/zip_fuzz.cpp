// Any bytes as a ZIP archive: open it and read every entry through bounded buffers. Faults
// must be clean errors; no crash, no hang, no unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "bundle/zip_archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("zip-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size)) {
    ::close(fd);
    return 0;
  }
  {
    auto archive = velmora::zip::Archive::open("/proc/self/fd/" + std::to_string(fd));
    if (archive) {
      static char buffer[64 * 1024];
      for (std::size_t i = 0; i < archive->entries().size(); ++i) {
        (void)archive->entries()[i].name_text();
        auto entry = archive->open_entry(i);
        if (!entry) continue;
        // Enough to reach every fault; a tiny deflate bomb is not worth minutes.
        for (std::size_t total = 0; total < (8U << 20);) {
          auto n = entry->read(buffer);
          if (!n || *n == 0) break;
          total += *n;
        }
      }
    }
  }
  ::close(fd);
  return 0;
}
