#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "networking/Buffer.hpp"
#include "networking/TCPAbstraction.hpp"

namespace networking {

// Called on the receive thread for each message, with the endpoint's socket.
using recvCallbackClient = std::function<void(int, Buffer)>;

// The connecting end of the framed transport: one connection to a server,
// whole messages sent and received over it, optionally a receive thread that
// hands every message to a callback.
class TCPClientAbstraction : public TCPAbstraction {
 public:
  explicit TCPClientAbstraction(int bufSize);
  TCPClientAbstraction(const TCPClientAbstraction&) = delete;
  TCPClientAbstraction& operator=(const TCPClientAbstraction&) = delete;

  // Connects to a dotted IPv4 address; prints a line and stays unconnected on
  // failure.
  void initialize(const std::string& address, int port);
  // One framed message; the empty buffer when not connected. Throws
  // DisconnectedException when the connection is lost.
  Buffer receive();
  // One framed message whose first byte arrives within limit; nothing when
  // none does. The empty buffer when not connected; throws
  // DisconnectedException when the connection is lost.
  std::optional<Buffer> receiveWithin(std::chrono::milliseconds limit);
  void send(const Buffer& data);
  bool hasMessage();
  // Starts the receive thread, unless one is running.
  void passiveReceive(recvCallbackClient cb);
  // Stops the receive thread, closes the socket and clears connected. Safe to
  // call from both threads at once; exactly one call does the work, and a
  // call on the owner's side returns only once it is done.
  void finalize();

 protected:
  void _threadPassiveReceive(recvCallbackClient cb);

  std::atomic<bool> _threadRunning;
  std::thread threadReceive;
  std::atomic<bool> _stop;

 private:
  bool _onReceiveThread();
  // The last steps of a shutdown: closes the socket, then clears connected.
  void _closeConnection();
  // Prints a failed initialize's line and closes the socket it opened.
  void _reportFailure(const char* line);

  // Guards threadReceive, _receiveThread, and the end of a shutdown.
  std::mutex _mutexShutdown;
  std::condition_variable _shutdownDone;
  std::thread::id _receiveThread;
  std::atomic<bool> _shutdownClaimed;
  // Set by a finalize on the receive thread; read only by that thread.
  bool _shutdownOnExit;
};

}  // namespace networking
