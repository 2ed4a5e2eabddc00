#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>

#include "FrameSaver.hpp"
#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "networking/Buffer.hpp"
#include "networking/TCPClient.hpp"
#include "options/ArgumentParser.hpp"
#include "recording/MjpegRecorder.hpp"

// How long the viewer waits for the frame size message once connected.
inline constexpr std::chrono::milliseconds kFrameSizeWait{3000};

// No frame size message arrived in time after the connection was made.
class FrameSizeMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The frame viewer: reads the frame size message, then keeps the latest
// image that the receive thread decoded, and hands it to a saver and a
// recorder if it has them.
class Client : private networking::TCPClientAbstraction {
 public:
  // frameSizeWait: how long start waits for the frame size message.
  explicit Client(std::chrono::milliseconds frameSizeWait = kFrameSizeWait);

  // Called before start: the receive thread gives every image to saver, and
  // to recorder with the time it arrived.
  void saveWith(FrameSaver* saver) { _saver = saver; }
  // How start waits for the connection and the frame size message.
  void waitWith(networking::OwnerWait wait) { setOwnerWait(std::move(wait)); }
  void recordWith(recording::MjpegRecorder* recorder) { _recorder = recorder; }

  // Connects to the options' "server" and "port" and reads the frame size
  // message. A message that is no packed List is ignored like any unusable
  // message; a lost connection throws DisconnectedException, and no message
  // within the frame size wait FrameSizeMissing. Either leaves the endpoint
  // connected.
  void start(ParsedArgs args);

  // On the receive thread. Anything but a decodable image is ignored, so the
  // window keeps showing the last good image.
  void incomingMessage(int sock, networking::Buffer buffer);

  // Cancels a decode in progress on the receive thread, so that finalize
  // does not wait for it.
  void stop();

  // Ends the connection, without a line, so that start can make a new one.
  void disconnect() { finalize(); }

  bool alive() { return connected; }
  // Whether the last start made a connection.
  bool reached() const { return _reached; }
  // How long no message has arrived: since the frame size message or the
  // last message after it.
  std::chrono::steady_clock::duration silentFor() const;

  // The current image, sharing its pixels; empty before the first one.
  cv::Mat currentFrame();

  cv::Mat _frame;
  encoding::List size;

 private:
  // Writes the JPEG stream of an image message that decoded, exactly as it
  // came, to the folder and the recording. A recording that can no longer
  // be written is said once and closed.
  void _save(const encoding::Bytearray& message,
             recording::MjpegRecorder::Clock::time_point arrival);

  // On the receive thread: an image of another shape than the frame size
  // message announced is shown all the same, and its shape reported on
  // standard error once, when images change to it.
  void reportShapeChange(const cv::Mat& image);

  const std::chrono::milliseconds _frameSizeWait;
  std::mutex _mutexFrame;
  FrameSaver* _saver = nullptr;
  recording::MjpegRecorder* _recorder = nullptr;
  // Set by stop: makes a decode in progress end (jpeg::CancelScope).
  std::atomic<bool> _stopping{false};
  // Written by start before the receive thread exists, then read by it.
  std::string _announcedShape;
  // The receive thread's own: the shape of the last image decoded.
  std::string _lastShape;
  bool _reached = false;
  // When the last message arrived, since the clock's epoch; written by the
  // receive thread, read by the owner.
  std::atomic<std::chrono::steady_clock::rep> _lastMessage{0};
};
