#pragma once

#include <cstddef>
#include <vector>

// The position of the first marker with the given code in a JPEG stream; the
// stream's size when there is none.
inline std::size_t findMarker(const std::vector<unsigned char>& jpeg, unsigned char marker) {
  for (std::size_t at = 0; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == marker) {
      return at;
    }
  }
  return jpeg.size();
}

// A JPEG stream whose frame is progressive (SOF2), not baseline (SOF0).
inline bool isProgressiveJpeg(const std::vector<unsigned char>& jpeg) {
  return jpeg.size() > 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 &&
         findMarker(jpeg, 0xC2) < jpeg.size() && findMarker(jpeg, 0xC0) == jpeg.size();
}
