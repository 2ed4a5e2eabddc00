#pragma once

#include <ostream>
#include <vector>

namespace networking {

// A block of bytes and its length. Copies are deep: no two buffers share a
// block, and a buffer releases the block that it allocated itself. A move
// hands the block over without copying and leaves the source empty (no block).
class Buffer {
 public:
  // Copies length bytes from data; with length 0, data is not read and the
  // buffer holds no block.
  Buffer(unsigned char* data, int length);
  Buffer(const std::vector<unsigned char>& data);
  // A buffer of length 0 copies to a buffer without a block.
  Buffer(const Buffer& ref);
  Buffer(Buffer&& ref) noexcept;
  ~Buffer();
  // Always gives the buffer a block of its own, a zero-length one for an
  // empty source. On failure to allocate, the buffer keeps its old bytes.
  Buffer& operator=(const Buffer& ref);
  Buffer& operator=(Buffer&& ref) noexcept;

  // Replaces the buffer's bytes by a new block of size bytes, not yet written.
  void allocate(int size);

  unsigned char* data() const { return _data; }
  int length() const { return _length; }

 protected:
  unsigned char* _data;
  int _length;
  bool _local;

 private:
  struct CopyOf {};
  Buffer(CopyOf, const unsigned char* data, int length);
  void _release();
};

// The hex dump when the stream is in hex mode, the compact form otherwise.
std::ostream& operator<<(std::ostream& os, const Buffer& b);
// The hex dump, os.width() bytes per line; writes nothing for a buffer
// without a block.
std::ostream& prettyPrintBuffer(std::ostream& os, const Buffer& b);

}  // namespace networking
