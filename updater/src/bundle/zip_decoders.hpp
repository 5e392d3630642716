#pragma once
// Internal: one streaming decoder per supported compression method.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace velmora::zip::detail {

struct Step {
  std::size_t consumed = 0;
  std::size_t produced = 0;
  bool finished = false;  // the compressed stream has ended
};

class Decoder {
 public:
  virtual ~Decoder() = default;
  // Decodes from `in` into `out` (never empty). `input_final` says that no input follows `in`.
  virtual std::expected<Step, std::string> run(std::span<const unsigned char> in, bool input_final,
                                               std::span<char> out) = 0;
};

bool method_supported(std::uint16_t method);
// The method must be supported.
std::expected<std::unique_ptr<Decoder>, std::string> make_decoder(std::uint16_t method);

}  // namespace velmora::zip::detail
