#pragma once

#include <cstddef>
#include <ostream>

#include "encoding/bytes.hpp"

namespace encoding {

// The compact form: "[", one character per byte ('.' for unprintable), "]".
std::ostream& printCompact(std::ostream& os, const unsigned char* data, std::size_t size);
// The hex dump, os.width() bytes per line (16 when the width is not positive);
// the stream's flags, fill and width are restored afterwards.
std::ostream& printHexDump(std::ostream& os, const unsigned char* data, std::size_t size);

std::ostream& prettyPrintArray(std::ostream& os, const Bytearray& _data);
// Hex dump when the stream is in hex mode, compact form otherwise.
std::ostream& operator<<(std::ostream& os, const Bytearray& b);

}  // namespace encoding
