#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "networking/Buffer.hpp"
#include "networking/FrameReader.hpp"
#include "networking/TCPAbstraction.hpp"
#include "posix/Addresses.hpp"

namespace networking {

// Called on the receive thread for each message, with the endpoint's socket.
using recvCallbackClient = std::function<void(int, Buffer)>;

// How the owner's thread waits in initialize (for each connection attempt)
// and in receiveWithin: a connection attempt ends after connectTimeout; the
// wait wakes when one of wake (descriptors, such as a signalfd) turns readable,
// and at least every turn, to ask keepWaiting, and gives up when it answers
// false. keepWaiting runs on the owner's thread, so it may service a window.
struct OwnerWait {
  std::chrono::milliseconds connectTimeout = kNoTimeLimit;
  std::vector<int> wake;
  std::function<bool()> keepWaiting;  // none: wait until done or timed out
  std::chrono::milliseconds turn{20};
};

// Keepalive probes on the client's socket, so that a server host that is
// gone is noticed while nothing is sent: the first after kKeepaliveIdle
// without traffic, then every kKeepaliveInterval, kKeepaliveProbes unanswered
// ones end the connection.
inline constexpr std::chrono::seconds kKeepaliveIdle{5};
inline constexpr std::chrono::seconds kKeepaliveInterval{2};
inline constexpr int kKeepaliveProbes = 3;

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

  // Connects to address: a name (every address it resolves to is tried in
  // order), a dotted IPv4 or an IPv6 literal. Prints a line and stays
  // unconnected on failure: "Invalid address/ Address not supported" for an
  // address that does not resolve, "Connection Failed" when no address takes
  // the connection. Given up by the owner's wait (see OwnerWait), it prints
  // nothing and stays unconnected. Does nothing when connected. After
  // finalize, or after the connection was lost, it connects anew: the
  // endpoint may be reused.
  void initialize(const std::string& address, int port);
  // How initialize and receiveWithin wait; by default without a time limit
  // and uninterrupted but by finalize.
  void setOwnerWait(OwnerWait wait) { _ownerWait = std::move(wait); }
  // One framed message; the empty buffer when not connected. Waits without
  // limit. Throws DisconnectedException when the connection is lost or the
  // server announces more than maxFrameLength(); the socket stays open until
  // finalize.
  Buffer receive();
  // As receive, but waits at most limit for the whole message: std::nullopt
  // when it has not arrived whole by then, or the owner's wait gave up (what
  // arrived of it is kept for the next read).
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
  // Reads until a whole message is there; false when deadline passes first
  // (or, when ownerWaits, the owner's wait gave up).
  bool _readMessage(std::chrono::steady_clock::time_point deadline, bool ownerWaits);
  // The receive thread's last step: the peer sees the end of the stream.
  void _endFromReceiveThread();
  // Joins the receive thread and closes the socket.
  void _release();
  bool _onReceiveThread() const;
  // Prints a failed initialize's line and closes the socket it opened.
  void _reportFailure(const char* line);
  enum class Attempt { Connected, NoSocket, Failed };
  // One connection attempt to address.
  Attempt _connectTo(const posix::SocketAddress& address);
  // Waits on the owner's thread for events on the socket until deadline,
  // asking the owner's wait; false on timeout or when it gave up.
  bool _awaitOnOwner(short events, std::chrono::steady_clock::time_point deadline);

  OwnerWait _ownerWait;
  // Set when the owner's wait gave up, until the next initialize.
  bool _gaveUp = false;
  // Guards threadReceive between passiveReceive and the owner's shutdown.
  std::mutex _mutexThread;
  // The connection's read state: the owner's until passiveReceive, then the
  // receive thread's (_receiving set).
  FrameReader _reader;
  std::atomic<bool> _receiving{false};
};

}  // namespace networking
