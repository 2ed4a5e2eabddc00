#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace recording {

// A recording that cannot be made or written; what() says why.
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes JPEG streams, as they are, to a Matroska file (.mkv) as one Motion
// JPEG video track, each frame at the time it is added, counted from the
// first: the video plays at the pace the frames came. The file is whole and
// readable to its end once the recorder is closed or destroyed, and stays
// readable up to its last written cluster if the process is killed. Used by
// one thread at a time.
class MjpegRecorder {
 public:
  using Clock = std::chrono::steady_clock;

  // Creates the file, replacing one that is there. Throws RecordError when it
  // cannot be created.
  explicit MjpegRecorder(const std::string& path);
  // Closes the file; a failure then is said on standard error.
  ~MjpegRecorder();
  MjpegRecorder(const MjpegRecorder&) = delete;
  MjpegRecorder& operator=(const MjpegRecorder&) = delete;

  // Adds a frame that arrived at arrival. The first frame's size is the
  // track's; later frames keep their own. A stream that is no usable JPEG is
  // skipped, and false returned. Throws RecordError when the file cannot be
  // written.
  bool add(const unsigned char* jpeg, std::size_t size, Clock::time_point arrival);
  // Writes the end of the file and closes it; adds nothing after. Throws
  // RecordError when that fails.
  void close();

  std::uint64_t frames() const { return _frames; }

 private:
  struct Muxer;

  std::string _path;
  std::unique_ptr<Muxer> _muxer;
  std::uint64_t _frames = 0;
};

}  // namespace recording
