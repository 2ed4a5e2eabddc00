/*
 * Publishes the newest offered frame of one stream from its own thread and answers requests for
 * the last one published. offer() leaves a frame in _pending, _run takes it out, and _publish
 * numbers it, sends it and keeps it as _newest, from which _answer replies on libnats' delivery
 * thread. _mutex guards _pending, _newest and _stopping and isn't held while sending, so a slow
 * connection doesn't block offer().
 */
#include "relay/OriginPublisher.hpp"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace relay {

namespace {

struct MessageDeleter {
  void operator()(natsMsg* message) const { natsMsg_Destroy(message); }
};
using Message = std::unique_ptr<natsMsg, MessageDeleter>;

// A message for subject with the frame's bytes and headers; null when
// libnats refuses it.
Message frameMessage(const std::string& subject, const FrameHeaders& headers,
                     const networking::Buffer& bytes) {
  natsMsg* message = nullptr;
  if (natsMsg_Create(&message, subject.c_str(), nullptr,
                     reinterpret_cast<const char*>(bytes.data()), bytes.length()) != NATS_OK) {
    return nullptr;
  }
  Message owned(message);
  // When a header can't be set, owned destroys the message on return.
  return writeHeaders(message, headers) ? std::move(owned) : nullptr;
}

}  // namespace

// _info and _thread let other threads into the object as soon as they are built, so the members
// that _answer and _run use must be declared before them.
OriginPublisher::OriginPublisher(const ConnectionSettings& settings, const std::string& stream,
                                 Report report)
    : _subject(framesSubject(stream)),
      _origin(newOriginId()),
      _report(std::move(report)),
      _connection(settings, _report),
      _stopping(false),
      _published(0),
      _skipped(0),
      _refused(0),
      _failed(0),
      _infoRequests(0),
      _info(std::make_unique<Subscription>(_connection.get(), infoSubject(stream),
                                           [this](natsMsg* request) { _answer(request); })),
      _thread(&OriginPublisher::_run, this) {}

OriginPublisher::~OriginPublisher() {
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    _stopping = true;
  }
  _wake.notify_all();
  _thread.join();
  // Waits for the last _answer, which still uses _connection and _newest.
  _info.reset();
}

void OriginPublisher::offer(FrameSize size, std::shared_ptr<const networking::Buffer> message) {
  Frame frame{{size.rows, size.columns, size.channels, _origin, 0}, std::move(message)};
  bool replaced = false;
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    // There is room for one frame: of three offered during one slow publish, only the third is
    // sent and _skipped grows by 2. The sequence of 0 is a placeholder until _publish numbers the
    // frame.
    replaced = _pending.has_value();
    _pending = std::move(frame);
  }
  if (replaced) {
    ++_skipped;
  }
  _wake.notify_one();
}

PublisherFigures OriginPublisher::figures() const {
  PublisherFigures figures;
  figures.connection = _connection.figures();
  figures.origin = _origin;
  figures.published = _published;
  figures.skipped = _skipped;
  figures.refused = _refused;
  figures.failed = _failed;
  figures.infoRequests = _infoRequests;
  return figures;
}

void OriginPublisher::_run() {
  pthread_setname_np(pthread_self(), "fs-publisher");  // for top -H and the benchmark
  while (true) {
    std::optional<Frame> frame;
    {
      std::unique_lock<std::mutex> lock(_mutex);
      _wake.wait(lock, [this] { return _stopping || _pending.has_value(); });
      // Checked before the pending frame, so a frame still waiting at shutdown isn't sent.
      if (_stopping) {
        return;
      }
      frame.swap(_pending);
    }
    _publish(std::move(*frame));
  }
}

void OriginPublisher::_publish(Frame frame) {
  if (frame.message == nullptr) {
    return;
  }
  const auto length = static_cast<std::size_t>(frame.message->length());
  // The server's own max_payload when connected (it may be lower than ours).
  const auto serverLimit = natsConnection_GetMaxPayload(_connection.get());
  // Headers count towards the server's limit, hence the room kept for them. The comparison also
  // keeps the subtraction from wrapping below zero: a limit of 0 falls back to kMaxFrameLength.
  const std::size_t limit =
      serverLimit > static_cast<int64_t>(kHeaderRoom)
          ? std::min(kMaxFrameLength, static_cast<std::size_t>(serverLimit) - kHeaderRoom)
          : kMaxFrameLength;
  if (length > limit) {
    // Each refused frame is counted, but only the first is reported.
    if (_refused++ == 0) {
      _report("a frame of " + std::to_string(length) + " bytes is longer than NATS takes (" +
              std::to_string(limit) + "); such frames are not published");
    }
    return;
  }
  if (!_connection.connected()) {
    ++_skipped;  // libnats would buffer it and send it late, after the reconnect
    return;
  }
  // Numbered after the checks, so refused and skipped frames leave no gap. The first number is 1,
  // as readHeaders refuses 0. A failed publish does use up its number, which subscribers accept
  // because they only ask for a higher one.
  frame.headers.sequence = ++_sequence;
  const Message message = frameMessage(_subject, frame.headers, *frame.message);
  const auto start = std::chrono::steady_clock::now();
  const natsStatus status =
      message != nullptr ? natsConnection_PublishMsg(_connection.get(), message.get()) : NATS_ERR;
  _times.record(std::chrono::steady_clock::now() - start);
  if (status != NATS_OK) {
    ++_failed;
    return;
  }
  ++_published;
  // Only a frame that libnats accepted becomes the newest one.
  const std::lock_guard<std::mutex> lock(_mutex);
  _newest = std::move(frame);
}

void OriginPublisher::_answer(natsMsg* request) {
  const char* reply = natsMsg_GetReply(request);
  if (reply == nullptr || *reply == '\0') {
    return;
  }
  Frame newest;
  {
    const std::lock_guard<std::mutex> lock(_mutex);
    // Copies the headers and a shared pointer, so the lock is held briefly and the bytes outlive a
    // _publish that replaces _newest meanwhile.
    newest = _newest;
  }
  Message answer;
  if (newest.message != nullptr) {
    answer = frameMessage(reply, newest.headers, *newest.message);
  } else {
    // An empty answer lets the subscriber go on at once instead of waiting for its timeout.
    natsMsg* empty = nullptr;
    if (natsMsg_Create(&empty, reply, nullptr, nullptr, 0) == NATS_OK) {
      answer.reset(empty);  // nothing published yet
    }
  }
  if (answer != nullptr && natsConnection_PublishMsg(_connection.get(), answer.get()) == NATS_OK) {
    ++_infoRequests;
  }
}

}  // namespace relay
