#pragma once

namespace posix {

// Owns one descriptor and closes it on destruction. Move-only.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : _fd(fd) {}
  Descriptor(Descriptor&& other) noexcept;
  Descriptor& operator=(Descriptor&& other) noexcept;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  // Closes the descriptor held, if any, and holds fd instead.
  void reset(int fd = -1);
  int fd() const { return _fd; }
  // Gives the descriptor up without closing it: its new owner closes it.
  int release();

 private:
  int _fd;
};

}  // namespace posix
