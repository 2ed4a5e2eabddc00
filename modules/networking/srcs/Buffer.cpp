/*
 * Manages the byte block behind a Buffer: copies duplicate the bytes, moves hand the block over,
 * and _release frees it. Three fields change together: _data, _length and _local, which marks a
 * block that this object must delete. Building from a length of zero or less leaves the buffer
 * without a block. Printing follows the stream's hex flag.
 */
#include "networking/Buffer.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "encoding/pack.hpp"

namespace networking {

namespace {

unsigned char* newBlock(int size) {
  return new unsigned char[static_cast<std::size_t>(size)];
}

}  // namespace

Buffer::Buffer(CopyOf, const unsigned char* data, int length)
    : _data(nullptr), _length(0), _local(false) {
  if (length > 0) {
    _data = newBlock(length);
    std::copy_n(data, length, _data);
    _length = length;
    _local = true;
  }
}

Buffer::Buffer(unsigned char* data, int length) : Buffer(CopyOf{}, data, length) {}

Buffer::Buffer(const std::vector<unsigned char>& data)
    : Buffer(CopyOf{}, data.data(), static_cast<int>(data.size())) {}

Buffer::Buffer(const Buffer& ref) : Buffer(CopyOf{}, ref._data, ref._length) {}

Buffer::Buffer(Buffer&& ref) noexcept
    : _data(std::exchange(ref._data, nullptr)),
      _length(std::exchange(ref._length, 0)),
      _local(std::exchange(ref._local, false)) {}

Buffer::~Buffer() {
  _release();
}

Buffer& Buffer::operator=(const Buffer& ref) {
  if (this == &ref) {
    return *this;
  }
  // Allocates and copies before releasing, so that a failed allocation leaves the old contents in
  // place.
  unsigned char* block = newBlock(ref._length);
  std::copy_n(ref._data, ref._length, block);
  _release();
  _data = block;
  _length = ref._length;
  _local = true;
  return *this;
}

Buffer& Buffer::operator=(Buffer&& ref) noexcept {
  if (this != &ref) {
    // Frees the own block first, as its pointer is about to be overwritten; ref ends up empty, so
    // its destructor frees nothing.
    _release();
    _data = std::exchange(ref._data, nullptr);
    _length = std::exchange(ref._length, 0);
    _local = std::exchange(ref._local, false);
  }
  return *this;
}

// The new bytes are uninitialised and the old ones are lost: a caller that grows a buffer copies
// them across itself.
void Buffer::allocate(int size) {
  unsigned char* block = newBlock(size);
  _release();
  _data = block;
  _length = size;
  _local = true;
}

void Buffer::_release() {
  if (_local && _data != nullptr) {
    delete[] _data;
  }
  _data = nullptr;
  _length = 0;
  _local = false;
}

std::ostream& operator<<(std::ostream& os, const Buffer& b) {
  if ((os.flags() & std::ios::hex) != 0) {
    return prettyPrintBuffer(os, b);
  }
  return encoding::printCompact(os, b.data(), static_cast<std::size_t>(b.length()));
}

std::ostream& prettyPrintBuffer(std::ostream& os, const Buffer& b) {
  if (b.data() == nullptr) {
    return os;
  }
  return encoding::printHexDump(os, b.data(), static_cast<std::size_t>(b.length()));
}

}  // namespace networking
