/*
 * Prints bytes to a stream in one of two forms, picked by operator<< from the stream's hex flag.
 * Both forms show printable characters through the same helper, and the hex dump collects them per
 * line to print after the digits.
 */
#include "encoding/dump.hpp"

#include <cctype>
#include <iomanip>
#include <string>

namespace encoding {

namespace {

// Bytes per line of a hex dump on a stream whose width is not positive.
constexpr std::size_t kDefaultDumpWidth = 16;

char shown(unsigned char byte) {
  return std::isprint(byte) != 0 ? static_cast<char>(byte) : '.';
}

}  // namespace

std::ostream& printCompact(std::ostream& os, const unsigned char* data, std::size_t size) {
  os << '[';
  for (std::size_t i = 0; i < size; ++i) {
    os << shown(data[i]);
  }
  return os << ']';
}

std::ostream& printHexDump(std::ostream& os, const unsigned char* data, std::size_t size) {
  if (size == 0) {
    return os;
  }
  const std::ios::fmtflags flags = os.flags();
  const char fill = os.fill();
  const std::streamsize width = os.width();
  const std::size_t perLine = width > 0 ? static_cast<std::size_t>(width) : kDefaultDumpWidth;
  std::string line;
  line.reserve(perLine);
  os << std::hex << std::setfill('0');
  for (std::size_t i = 0; i < size; ++i) {
    // The cast makes the stream print a number instead of a character. The width is set for every
    // byte because each insertion resets it to 0.
    os << std::setw(2) << static_cast<unsigned int>(data[i]) << ' ';
    line.push_back(shown(data[i]));
    if (line.size() == perLine) {
      os << " | " << line << '\n';
      line.clear();
    }
  }
  if (!line.empty()) {
    // Three blanks stand for each missing byte, so the text column lines up: 20 bytes at 16 per
    // line leave 4 on the last line and 12 fillers.
    for (std::size_t missing = line.size(); missing < perLine; ++missing) {
      os << "   ";
    }
    os << " | " << line << '\n';
  }
  os.width(width);
  os.fill(fill);
  os.flags(flags);
  return os;
}

std::ostream& prettyPrintArray(std::ostream& os, const Bytearray& _data) {
  return printHexDump(os, _data.data(), _data.size());
}

std::ostream& operator<<(std::ostream& os, const Bytearray& b) {
  if ((os.flags() & std::ios::hex) != 0) {
    return prettyPrintArray(os, b);
  }
  return printCompact(os, b.data(), b.size());
}

}  // namespace encoding
