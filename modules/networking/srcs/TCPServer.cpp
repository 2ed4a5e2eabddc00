#include "networking/TCPServer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <utility>

#include "Connection.hpp"

namespace networking {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

// Connections accepted in one go before the accept thread looks at its stop
// request again.
constexpr int kAcceptsPerWake = 64;
// Readiness reports taken from one wait of the I/O thread.
constexpr int kEventsPerWait = 256;
// Tags of the I/O thread's own descriptors in its poll set; every other tag
// is the address of a Connection.
constexpr std::uint64_t kStopTag = 0;
constexpr std::uint64_t kWakeTag = 1;
constexpr std::uint32_t kReadable = EPOLLIN;
constexpr std::uint32_t kWritable = EPOLLOUT;
// Bytes that one broadcast writes on the caller's thread, to viewers with
// nothing queued, and the time after which it starts no such write: it then
// leaves the rest to the I/O thread.
constexpr std::size_t kWriteAheadPerBroadcast = 512 * 1024;
constexpr std::chrono::microseconds kWriteAheadTime{100};
// Frames shorter than this are always left to the I/O thread, which gathers
// several into one write: a stream of short messages written one by one
// would reach the peer as as many segments, each waking its reader.
constexpr std::size_t kShortestWriteAhead = 8 * 1024;

// The endpoint whose I/O thread is the calling thread, if any.
thread_local const TCPServerAbstraction* ioThreadOf = nullptr;

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

void raiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

bool addToPollSet(int pollSet, int fd, std::uint32_t events, std::uint64_t tag) {
  epoll_event event{};
  event.events = events;
  event.data.u64 = tag;
  return epoll_ctl(pollSet, EPOLL_CTL_ADD, fd, &event) == 0;
}

std::uint64_t tagOf(const Connection& connection) {
  return reinterpret_cast<std::uint64_t>(&connection);
}

}  // namespace

struct TCPServerAbstraction::IoLoop {
  explicit IoLoop(int pollSetFd) : pollSet(pollSetFd) {}
  posix::Descriptor pollSet;
  std::shared_ptr<const recvCallback> receive;
  steady_clock::time_point nextStallCheck = steady_clock::time_point::max();
  // Connections dropped in this turn, kept until its readiness reports are handled.
  ConnectionList dropped;
};

TCPServerAbstraction::TCPServerAbstraction(int bufSize)
    : TCPAbstraction(bufSize, kStallTimeout),
      _cnxThreadRunning(false),
      _rcvThreadRunning(false),
      _stop(false),
      _listed(std::make_shared<const ConnectionList>()) {}

TCPServerAbstraction::~TCPServerAbstraction() {
  _stopThreads();
  _closeAll();
}

void TCPServerAbstraction::initialize(const std::string& interface, int port) {
  if (connected) {
    return;
  }
  raiseDescriptorLimit();
  // Non-blocking, so that a connection that vanishes between poll and accept
  // cannot leave the accept thread blocked.
  mainSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (mainSocket < 0) {
    fail("socket failed");
  }
  const int reuse = 1;
  if (setsockopt(mainSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
    fail("setsockopt");
  }
  if (!interface.empty() && setsockopt(mainSocket, SOL_SOCKET, SO_BINDTODEVICE, interface.data(),
                                       static_cast<socklen_t>(interface.size())) != 0) {
    fail("setsockopt");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (bind(mainSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    fail("bind failed");
  }
  if (listen(mainSocket, kListenBacklog) < 0) {
    fail("listen");
  }
  // Made here rather than on the I/O thread, so that a failure ends the
  // process before anything runs.
  const int pollSet = epoll_create1(EPOLL_CLOEXEC);
  if (pollSet < 0 || !addToPollSet(pollSet, _stopDescriptor(), kReadable, kStopTag) ||
      !addToPollSet(pollSet, _ioWake.fd(), kReadable, kWakeTag)) {
    fail("epoll");
  }
  _stop = false;
  _clearStop();
  _cnxThreadRunning = false;
  _rcvThreadRunning = false;
  std::atomic_store(&_receiveCallback, std::shared_ptr<const recvCallback>());
  connected = true;
  threadReceive = std::thread(&TCPServerAbstraction::_threadPassiveReceive, this, pollSet);
}

void TCPServerAbstraction::finalize() {
  if (!connected) {
    return;
  }
  std::cout << "before join" << std::endl;
  _stopThreads();
  std::cout << "after join" << std::endl;
  _closeAll();
}

void TCPServerAbstraction::_stopThreads() {
  _stop = true;
  _requestStop();
  if (connectionThread.joinable()) {
    connectionThread.join();
  }
  if (threadReceive.joinable()) {
    threadReceive.join();
  }
}

void TCPServerAbstraction::_closeAll() {
  _closeMainSocket();
  std::unordered_map<int, ConnectionPtr> connections;
  ConnectionList flushes;
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    connections.swap(_connections);
    _listed = std::make_shared<const ConnectionList>();
    _incoming.clear();
  }
  {
    std::lock_guard<std::mutex> lock(_mutexFlush);
    flushes.swap(_flushes);
  }
  for (auto& entry : connections) {
    entry.second->close();
  }
  connected = false;
}

void TCPServerAbstraction::listenToClients(cnxCallback cb) {
  if (!_cnxThreadRunning.exchange(true)) {
    connectionThread =
        std::thread(&TCPServerAbstraction::_threadListenToClients, this, std::move(cb));
  }
}

void TCPServerAbstraction::passiveReceive(recvCallback cb) {
  if (!_rcvThreadRunning.exchange(true)) {
    std::atomic_store(&_receiveCallback, std::shared_ptr<const recvCallback>(
                                             std::make_shared<recvCallback>(std::move(cb))));
  }
}

void TCPServerAbstraction::_threadListenToClients(cnxCallback cb) {
  while (!_stop) {
    pollfd fds[] = {{mainSocket, POLLIN, 0}, {_stopDescriptor(), POLLIN, 0}};
    if (_poll(fds, 2, kNoTimeLimit) > 0 && fds[1].revents == 0 && fds[0].revents != 0) {
      for (int accepted = 0; accepted < kAcceptsPerWake && !_stop && _acceptOne(cb); ++accepted) {
      }
    }
  }
}

void TCPServerAbstraction::waitForClient(cnxCallback cb) {
  _acceptOne(cb);
}

bool TCPServerAbstraction::_acceptOne(const cnxCallback& cb) {
  sockaddr_in peer{};
  socklen_t peerSize = sizeof peer;
  const int sock = accept4(mainSocket, reinterpret_cast<sockaddr*>(&peer), &peerSize,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (sock < 0) {
    _acceptFailed(errno);
    return false;
  }
  const int noDelay = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
  const auto connection = std::make_shared<Connection>(posix::Descriptor(sock), peer);
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    _connections[sock] = connection;
  }
  // Listed only once cb has returned: what cb sends (the greeting) is queued
  // ahead of every broadcast. A refused connection is still handed to the I/O
  // thread, which writes what cb queued and then closes it.
  const bool keep = cb(ClientData{sock, 0, true});
  connection->listed = keep;
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    if (keep) {
      auto listed = std::make_shared<ConnectionList>(*_listed);
      listed->push_back(connection);
      _listed = std::move(listed);
    }
    _incoming.push_back(connection);
  }
  _ioWake.notify();
  return true;
}

void TCPServerAbstraction::_acceptFailed(int error) {
  switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return;
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
    case EFAULT:
      errno = error;
      fail("accept");
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM: {
      pollfd stop{_stopDescriptor(), POLLIN, 0};
      _poll(&stop, 1, kResourceBackOff);
      return;
    }
    default:
      return;
  }
}

TCPServerAbstraction::ConnectionPtr TCPServerAbstraction::_served(int socket) const {
  std::lock_guard<std::mutex> lock(_mutexClientSockets);
  const auto found = _connections.find(socket);
  return found == _connections.end() ? nullptr : found->second;
}

std::shared_ptr<const TCPServerAbstraction::ConnectionList> TCPServerAbstraction::_listedSnapshot()
    const {
  std::lock_guard<std::mutex> lock(_mutexClientSockets);
  return _listed;
}

void TCPServerAbstraction::sendTo(int client, const Buffer& data) {
  _checkFrameLength(static_cast<std::size_t>(data.length()));
  const ConnectionPtr connection = _served(client);
  if (connection == nullptr) {
    try {
      _sendFrame(client, data);
    } catch (const DisconnectedException&) {
    }
    return;
  }
  if (!_onIoThread()) {
    connection->waitForRoom(kSendQueueLimit);
  }
  WriteAhead writeAhead{kFrameHeaderSize + static_cast<std::size_t>(data.length()),
                        steady_clock::time_point::max()};
  if (_queueOrWrite(*connection, std::make_shared<const Buffer>(data), false, writeAhead)) {
    _requestFlush({connection});
  }
}

bool TCPServerAbstraction::_queueOrWrite(Connection& connection,
                                         std::shared_ptr<const Buffer> payload, bool replaceable,
                                         WriteAhead& writeAhead) {
  const std::size_t frameSize = kFrameHeaderSize + static_cast<std::size_t>(payload->length());
  const bool mayWrite = writeAhead.bytes > 0 && frameSize >= kShortestWriteAhead &&
                        steady_clock::now() < writeAhead.until;
  switch (connection.queue(std::move(payload), replaceable, mayWrite)) {
    case Connection::Next::Nothing:
      return false;
    case Connection::Next::Ask:
      return true;
    case Connection::Next::Write:
      writeAhead.bytes -= std::min(writeAhead.bytes, frameSize);
      return connection.writeAhead();
  }
  return false;
}

void TCPServerAbstraction::broadcast(const Buffer& data) {
  _checkFrameLength(static_cast<std::size_t>(data.length()));
  broadcast(std::make_shared<const Buffer>(data));
}

void TCPServerAbstraction::broadcast(std::shared_ptr<const Buffer> payload) {
  if (payload == nullptr) {
    payload = std::make_shared<const Buffer>(nullptr, 0);
  }
  _checkFrameLength(static_cast<std::size_t>(payload->length()));
  const std::shared_ptr<const ConnectionList> listed = _listedSnapshot();
  ConnectionList toFlush;
  // Viewers whose queues are empty are written at once, up to a share of
  // bytes per call that keeps broadcast short; the rest go to the I/O thread.
  WriteAhead writeAhead{kWriteAheadPerBroadcast, steady_clock::now() + kWriteAheadTime};
  for (const ConnectionPtr& connection : *listed) {
    if (_queueOrWrite(*connection, payload, true, writeAhead)) {
      toFlush.push_back(connection);
    }
  }
  _requestFlush(std::move(toFlush));
}

void TCPServerAbstraction::_requestFlush(ConnectionList connections) {
  if (connections.empty()) {
    return;
  }
  bool woken = false;
  {
    std::lock_guard<std::mutex> lock(_mutexFlush);
    // A list that is not empty has a wake on its way that the I/O thread has
    // not answered yet: it takes these with the others.
    woken = !_flushes.empty();
    if (_flushes.empty()) {
      _flushes.swap(connections);
    } else {
      _flushes.insert(_flushes.end(), connections.begin(), connections.end());
    }
  }
  if (!woken) {
    _ioWake.notify();
  }
}

Buffer TCPServerAbstraction::receiveFrom(int client) {
  if (!connected || _served(client) != nullptr) {
    return Buffer(nullptr, 0);
  }
  FrameReader reader;
  try {
    steady_clock::time_point lastProgress = steady_clock::now();
    while (!reader.hasFrame()) {
      const steady_clock::time_point deadline =
          reader.midFrame() ? lastProgress + _stallTimeout : steady_clock::time_point::max();
      if (!_awaitReady(client, POLLIN, deadline)) {
        return Buffer(nullptr, 0);
      }
      switch (reader.readFrom(client, maxFrameLength(), bufferSize, false)) {
        case FrameReader::Outcome::Progress:
          lastProgress = steady_clock::now();
          break;
        case FrameReader::Outcome::WouldBlock:
          break;
        default:
          return Buffer(nullptr, 0);
      }
    }
  } catch (const DisconnectedException&) {
    return Buffer(nullptr, 0);
  }
  return reader.takeFrame();
}

int TCPServerAbstraction::clients() const {
  std::lock_guard<std::mutex> lock(_mutexClientSockets);
  return static_cast<int>(_listed->size());
}

std::vector<ViewerStats> TCPServerAbstraction::viewerStats() const {
  const std::shared_ptr<const ConnectionList> listed = _listedSnapshot();
  std::vector<ViewerStats> stats;
  stats.reserve(listed->size());
  for (const ConnectionPtr& connection : *listed) {
    stats.push_back(connection->stats());
  }
  return stats;
}

bool TCPServerAbstraction::_onIoThread() const {
  return ioThreadOf == this;
}

void TCPServerAbstraction::_threadPassiveReceive(int pollSet) {
  ioThreadOf = this;
  IoLoop loop(pollSet);
  epoll_event events[kEventsPerWait];
  while (!_stop) {
    int wait = -1;
    if (loop.nextStallCheck != steady_clock::time_point::max()) {
      const auto left = std::chrono::ceil<milliseconds>(loop.nextStallCheck - steady_clock::now());
      wait = static_cast<int>(std::max<milliseconds::rep>(left.count(), 0));
    }
    const int ready = epoll_wait(loop.pollSet.fd(), events, kEventsPerWait, wait);
    if (ready < 0 && errno != EINTR) {
      std::this_thread::sleep_for(kResourceBackOff);
    }
    loop.receive = std::atomic_load(&_receiveCallback);
    for (int i = 0; i < ready && !_stop; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == kWakeTag) {
        _ioWake.clear();
        _adoptIncoming(loop);
        _flushRequested(loop);
      } else if (tag != kStopTag) {
        Connection& connection = *reinterpret_cast<Connection*>(tag);
        if (!connection.dropped && (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) {
          _read(loop, connection);
        }
        if (!connection.dropped && (events[i].events & EPOLLOUT) != 0) {
          _flush(loop, connection);
        }
      }
    }
    if (steady_clock::now() >= loop.nextStallCheck) {
      _dropStalled(loop);
    }
    loop.dropped.clear();
  }
  ioThreadOf = nullptr;
}

void TCPServerAbstraction::_adoptIncoming(IoLoop& loop) {
  ConnectionList incoming;
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    incoming.swap(_incoming);
  }
  for (const ConnectionPtr& connection : incoming) {
    // Nothing is read from a refused connection; its end still shows as a hang-up.
    const std::uint32_t events = connection->listed ? kReadable : 0u;
    if (!addToPollSet(loop.pollSet.fd(), connection->fd(), events, tagOf(*connection))) {
      _drop(loop, *connection);
      continue;
    }
    connection->adopted = true;
    _flush(loop, *connection);
  }
}

void TCPServerAbstraction::_flushRequested(IoLoop& loop) {
  ConnectionList flushes;
  {
    std::lock_guard<std::mutex> lock(_mutexFlush);
    flushes.swap(_flushes);
  }
  for (const ConnectionPtr& connection : flushes) {
    // One not yet adopted is written when it is; one waiting to be writable
    // is written when it is.
    if (connection->adopted && !connection->dropped && !connection->wantsWritable) {
      _flush(loop, *connection);
    }
  }
}

void TCPServerAbstraction::_flush(IoLoop& loop, Connection& connection) {
  switch (connection.flush()) {
    case Connection::Flush::Drained:
      if (connection.listed) {
        _watch(loop, connection, false);
      } else {
        _drop(loop, connection);
      }
      break;
    case Connection::Flush::Blocked:
      _watch(loop, connection, true);
      loop.nextStallCheck = std::min(loop.nextStallCheck, connection.stallDeadline(_stallTimeout));
      break;
    case Connection::Flush::Failed:
      _drop(loop, connection);
      break;
    case Connection::Flush::Deferred:
      break;
  }
}

void TCPServerAbstraction::_watch(IoLoop& loop, Connection& connection, bool writable) {
  if (connection.wantsWritable == writable) {
    return;
  }
  epoll_event event{};
  event.events = (connection.listed ? kReadable : 0u) | (writable ? kWritable : 0u);
  event.data.u64 = tagOf(connection);
  if (epoll_ctl(loop.pollSet.fd(), EPOLL_CTL_MOD, connection.fd(), &event) != 0) {
    _drop(loop, connection);
    return;
  }
  connection.wantsWritable = writable;
}

void TCPServerAbstraction::_read(IoLoop& loop, Connection& connection) {
  if (!connection.listed) {
    _drop(loop, connection);  // a hang-up or failure of a refused connection
    return;
  }
  FrameReader::Outcome outcome = FrameReader::Outcome::Failed;
  try {
    outcome = connection.reader.readFrom(connection.fd(), maxFrameLength(), bufferSize, true);
  } catch (const std::bad_alloc&) {
  }
  const ClientData entry{connection.fd(), 0, true};
  while (connection.reader.hasFrame()) {
    Buffer message = connection.reader.takeFrame();
    if (loop.receive != nullptr) {
      (*loop.receive)(entry, std::move(message));
    }
  }
  if (outcome != FrameReader::Outcome::Progress && outcome != FrameReader::Outcome::WouldBlock) {
    _drop(loop, connection);
  }
}

void TCPServerAbstraction::_dropStalled(IoLoop& loop) {
  const steady_clock::time_point now = steady_clock::now();
  loop.nextStallCheck = steady_clock::time_point::max();
  ConnectionList connections;
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    connections.reserve(_connections.size());
    for (const auto& entry : _connections) {
      connections.push_back(entry.second);
    }
  }
  for (const ConnectionPtr& connection : connections) {
    if (!connection->adopted || connection->dropped) {
      continue;
    }
    const steady_clock::time_point deadline = connection->stallDeadline(_stallTimeout);
    if (deadline <= now) {
      _drop(loop, *connection);
    } else {
      loop.nextStallCheck = std::min(loop.nextStallCheck, deadline);
    }
  }
}

void TCPServerAbstraction::_drop(IoLoop& loop, Connection& connection) {
  connection.dropped = true;
  connection.close();
  epoll_ctl(loop.pollSet.fd(), EPOLL_CTL_DEL, connection.fd(), nullptr);
  const int sock = connection.fd();
  {
    std::lock_guard<std::mutex> lock(_mutexClientSockets);
    const auto found = _connections.find(sock);
    if (found != _connections.end() && found->second.get() == &connection) {
      loop.dropped.push_back(found->second);
      _connections.erase(found);
    }
    if (connection.listed) {
      auto listed = std::make_shared<ConnectionList>();
      listed->reserve(_listed->size());
      std::copy_if(_listed->begin(), _listed->end(), std::back_inserter(*listed),
                   [&](const ConnectionPtr& entry) { return entry.get() != &connection; });
      _listed = std::move(listed);
    }
  }
  if (connection.listed && loop.receive != nullptr) {
    (*loop.receive)(ClientData{sock, 0, true}, Buffer(nullptr, 0));
  }
}

}  // namespace networking
