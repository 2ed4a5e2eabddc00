#pragma once

#include <cstddef>

namespace relay {

// Whether size bytes at data are an image message as a TCP viewer gets it
// after the 6-byte header: "JP!i", the JPEG length (4 bytes, big-endian)
// equal to what follows, and a JPEG stream's start of image marker. An edge
// serves what passes as it is; the rest is junk.
bool isImageMessage(const unsigned char* data, std::size_t size);

}  // namespace relay
