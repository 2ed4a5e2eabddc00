#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <microhttpd.h>

#include "FrameHub.hpp"
#include "networking/FrameSlot.hpp"
#include "networking/ViewerStats.hpp"

namespace http {

// One /stream.mjpg response: a subscriber of the hub that writes, at each part
// boundary, the newest frame it has not sent yet (the one in its latest-frame
// slot), skipping the ones that came and went while it was busy. Runs on the
// HTTP thread; its figures, kept by the slot, are read from any thread.
// Registers with the hub for as long as it lives.
class Stream {
 public:
  Stream(FrameHub& hub, MHD_Connection* connection);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The response's content reader: at most max bytes of the stream into out.
  // Returns 0 with the connection suspended when there is no newer frame, and
  // the end of the stream once the hub has stopped.
  ssize_t read(char* out, std::size_t max);

  networking::ViewerStats stats() const;
  // Under the hub's lock.
  networking::FrameSlot<Frame>& slot() { return _slot; }

 private:
  FrameHub& _hub;
  MHD_Connection* const _connection;
  std::string _address;
  int _port = 0;
  const std::chrono::system_clock::time_point _since;

  std::size_t _opening = 0;            // bytes of the first boundary line written
  std::shared_ptr<const Frame> _part;  // the frame being written, none before the first
  std::size_t _offset = 0;
  networking::FrameSlot<Frame> _slot;
};

// A new stream for the connection as a response of unknown length; the
// response owns the stream.
MHD_Response* createStreamResponse(FrameHub& hub, MHD_Connection* connection);

}  // namespace http
