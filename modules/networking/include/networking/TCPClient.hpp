#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "networking/Buffer.hpp"
#include "networking/FrameReader.hpp"
#include "networking/TCPAbstraction.hpp"

namespace networking {

// Called on the receive thread for each message, with the endpoint's socket.
using recvCallbackClient = std::function<void(int, Buffer)>;

// The connecting end of the framed transport: one connection to a server,
// whole messages sent and received over it, optionally a receive thread that
// hands every message to a callback. The socket has TCP_NODELAY; a frame goes
// out in gather writes of header and payload together.
//
// Threads: the owner's thread calls every public operation; after
// passiveReceive only the receive thread reads. The receive thread never
// closes the socket: when the connection is lost (or its callback calls
// finalize) it ends the stream, clears connected and ends; the owner's
// finalize, the next initialize or the destructor joins it and closes the
// socket.
class TCPClientAbstraction : public TCPAbstraction {
 public:
  explicit TCPClientAbstraction(int bufSize);
  // Stops and joins the receive thread and closes the socket.
  ~TCPClientAbstraction();
  TCPClientAbstraction(const TCPClientAbstraction&) = delete;
  TCPClientAbstraction& operator=(const TCPClientAbstraction&) = delete;

  // Connects to a dotted IPv4 address; prints a line and stays unconnected on
  // failure. Does nothing when connected. After finalize, or after the
  // connection was lost, it connects anew: the endpoint may be reused.
  void initialize(const std::string& address, int port);
  // One framed message; the empty buffer when not connected. Waits without
  // limit. Throws DisconnectedException when the connection is lost or the
  // server announces more than maxFrameLength(); the socket stays open until
  // finalize.
  Buffer receive();
  // As receive, but waits at most limit for the whole message: std::nullopt
  // when it has not arrived whole by then (what arrived of it is kept for the
  // next read).
  std::optional<Buffer> receiveWithin(std::chrono::milliseconds limit);
  // Writes one framed message, waiting until the socket has taken it. Throws
  // FrameTooLongError (nothing written) for a payload over maxFrameLength(),
  // DisconnectedException when the connection fails; does nothing when not
  // connected.
  void send(const Buffer& data);
  // Whether a message, or the end of the stream, waits to be read. After
  // passiveReceive, whether bytes wait on the socket (the receive thread
  // alone holds what it has read).
  bool hasMessage();
  // Starts the receive thread, unless one was started on this connection.
  void passiveReceive(recvCallbackClient cb);
  // Stops the receive thread, closes the socket and clears connected. On the
  // receive thread (from the callback) it only ends the stream and clears
  // connected; the owner's finalize completes it. Safe to call more than once.
  void finalize();

 protected:
  void _threadPassiveReceive(recvCallbackClient cb);

  std::atomic<bool> _threadRunning;
  std::thread threadReceive;
  std::atomic<bool> _stop;

 private:
  // Reads until a whole message is there; false when deadline passes first.
  bool _readMessage(std::chrono::steady_clock::time_point deadline);
  // The receive thread's last step: the peer sees the end of the stream.
  void _endFromReceiveThread();
  // Joins the receive thread and closes the socket.
  void _release();
  bool _onReceiveThread() const;
  // Prints a failed initialize's line and closes the socket it opened.
  void _reportFailure(const char* line);

  // Guards threadReceive between passiveReceive and the owner's shutdown.
  std::mutex _mutexThread;
  // The connection's read state: the owner's until passiveReceive, then the
  // receive thread's (_receiving set).
  FrameReader _reader;
  std::atomic<bool> _receiving{false};
};

}  // namespace networking
