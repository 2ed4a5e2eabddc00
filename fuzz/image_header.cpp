// Feeds arbitrary bytes to the image header reader as a whole image file.
// Whatever the bytes, it must read only within them and give either nothing
// or a geometry of a nonzero size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "imaging/ImageHeader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto geometry = imaging::readGeometry(data, size);
  if (geometry && (geometry->width == 0 || geometry->height == 0 || geometry->channels == 0)) {
    std::abort();
  }
  return 0;
}
