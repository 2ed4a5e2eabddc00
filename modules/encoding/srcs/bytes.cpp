/*
 * Builds the FormatError for a read that runs past its buffer.
 */
#include "encoding/bytes.hpp"

#include <string>

#include "encoding/exception.hpp"

namespace encoding::detail {

void throwShortOfBytes(const Bytearray& buffer, int index, std::size_t count, const char* what) {
  // An index outside the buffer reports 0 bytes left, which keeps the unsigned subtraction from
  // wrapping.
  const bool inside = index >= 0 && static_cast<std::size_t>(index) <= buffer.size();
  const std::size_t left = inside ? buffer.size() - static_cast<std::size_t>(index) : 0;
  throw FormatError(std::string(what) + " at byte " + std::to_string(index) + " needs " +
                    std::to_string(count) + " bytes, " + std::to_string(left) + " left");
}

}  // namespace encoding::detail
