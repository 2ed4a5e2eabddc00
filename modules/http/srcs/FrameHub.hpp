#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <microhttpd.h>

#include "Frame.hpp"
#include "http/FrameRate.hpp"
#include "networking/ViewerStats.hpp"

namespace http {

class Stream;

// A frame with its number in the order of publication, counted from 1.
struct Published {
  std::shared_ptr<const Frame> frame;
  std::uint64_t sequence = 0;
};

// Where the publishing thread meets the HTTP thread: the newest frame, the
// streams being served, each with its latest-frame slot (their figures come
// from it), and the streams that wait for a newer frame (their connections
// suspended). The lock guards the slots' frames; it is held only to copy or
// swap, and to suspend a waiting connection (see next).
class FrameHub {
 public:
  // Makes frame the newest one, offers it to every stream and resumes the
  // waiting streams.
  void publish(std::shared_ptr<const Frame> frame);

  // What stream gets at a part boundary: the frame waiting in its slot, the
  // newest one it has not taken; otherwise nothing, and connection is
  // suspended until the next publish. After stop, nothing and stopped is true.
  struct Next {
    std::shared_ptr<const Frame> frame;
    bool stopped = false;
  };
  Next next(Stream& stream, MHD_Connection* connection);

  Published newest() const;
  // No stream waits from now on; the waiting ones are resumed to end. The
  // HTTP daemon may be stopped after this returns.
  void stop();

  // A new stream, offered the newest frame at once.
  void add(Stream* stream);
  void remove(const Stream* stream);
  std::size_t streams() const;
  std::vector<networking::ViewerStats> streamStats() const;

  std::uint64_t published() const;
  double framesPerSecond() const;

 private:
  mutable std::mutex _mutex;
  Published _newest;
  FrameRate _rate;
  std::vector<MHD_Connection*> _waiting;
  std::vector<Stream*> _streams;
  bool _stopped = false;
};

}  // namespace http
