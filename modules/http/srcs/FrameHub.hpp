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
// streams that wait for a newer one (their connections suspended), and the
// streams being served, for their figures. The lock is held only to copy or
// swap, and to suspend a waiting connection (see next).
class FrameHub {
 public:
  // Makes frame the newest one and resumes the waiting streams.
  void publish(std::shared_ptr<const Frame> frame);

  // What a stream that has sent the frame numbered sent gets at a part
  // boundary: the newest frame when it is newer; otherwise nothing, and its
  // connection is suspended until the next publish. After stop, nothing and
  // stopped is true.
  struct Next {
    Published published;
    bool stopped = false;
  };
  Next next(std::uint64_t sent, MHD_Connection* connection);

  Published newest() const;
  // No stream waits from now on; the waiting ones are resumed to end. The
  // HTTP daemon may be stopped after this returns.
  void stop();

  void add(const Stream* stream);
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
  std::vector<const Stream*> _streams;
  bool _stopped = false;
};

}  // namespace http
