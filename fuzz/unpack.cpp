// Feeds arbitrary bytes to Packer::unpack. Whatever decodes must re-pack, and
// the re-packed bytes must unpack and pack again to themselves. Only decoding
// may reject the input: a decoded value that does not pack is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using encoding::Bytearray;
  using encoding::Packer;
  const Bytearray input(data, data + size);
  encoding::Generic decoded;
  try {
    decoded = std::get<1>(Packer::unpack(input, 0));
  } catch (const encoding::FormatError&) {
    return 0;
  } catch (const encoding::NoEncoderForType&) {
    return 0;
  }
  const Bytearray repacked = Packer::pack(decoded);
  const auto [next, value] = Packer::unpack(repacked, 0);
  if (static_cast<size_t>(next) != repacked.size() || Packer::pack(value) != repacked) {
    std::abort();
  }
  return 0;
}
