/*
 * Muxes JPEG frames unchanged into Matroska through libavformat. The recorder checks each frame
 * and works out its time, while Muxer owns the output context and makes the library calls. The
 * order is fixed: the file is opened at construction, the header goes out with the first usable
 * frame, then the packets, then the trailer. A null _muxer means closed.
 */
#include "recording/MjpegRecorder.hpp"

#include <algorithm>
#include <iostream>
#include <optional>

#include "imaging/JpegDecoder.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}

namespace recording {

namespace {

// Timestamps in milliseconds, Matroska's own default scale.
constexpr AVRational kTimeBase{1, 1000};

std::string errorText(int status) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(status, text, sizeof text);
  return text;
}

// libav calls report failure as a negative status; zero and above pass.
void check(int status, const std::string& what) {
  if (status < 0) {
    throw RecordError(what + ": " + errorText(status));
  }
}

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};

}  // namespace

// The output context from creation to the written trailer. The header is
// written with the first frame, whose size the track takes.
struct MjpegRecorder::Muxer {
  explicit Muxer(const std::string& path) {
    check(avformat_alloc_output_context2(&context, nullptr, "matroska", path.c_str()),
          "cannot record to " + path);
    stream = avformat_new_stream(context, nullptr);
    // A constructor that throws gets no destructor call, so each failure from here on frees the
    // context by hand.
    if (stream == nullptr) {
      avformat_free_context(context);
      throw RecordError("cannot record to " + path + ": out of memory");
    }
    const int opened = avio_open(&context->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (opened < 0) {
      avformat_free_context(context);
      check(opened, "cannot create " + path);
    }
  }

  // After finish() has closed the file, pb is null and avio_closep does nothing; on an error path
  // this closes it.
  ~Muxer() {
    avio_closep(&context->pb);
    avformat_free_context(context);
  }

  Muxer(const Muxer&) = delete;
  Muxer& operator=(const Muxer&) = delete;

  void writeHeader(const jpeg::Shape& shape) {
    AVCodecParameters& parameters = *stream->codecpar;
    parameters.codec_type = AVMEDIA_TYPE_VIDEO;
    parameters.codec_id = AV_CODEC_ID_MJPEG;
    parameters.width = shape.columns;
    parameters.height = shape.rows;
    stream->time_base = kTimeBase;
    check(avformat_write_header(context, nullptr), "cannot write the recording's header");
    headerWritten = true;
  }

  void write(const unsigned char* jpeg, std::size_t size, std::int64_t time) {
    const std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    if (packet == nullptr || av_new_packet(packet.get(), static_cast<int>(size)) < 0) {
      throw RecordError("cannot record a frame: out of memory");
    }
    std::copy(jpeg, jpeg + size, packet->data);
    // Each frame lasts until the next one comes; the last one as long as the
    // one before it.
    packet->pts = packet->dts = time;
    // Holds the gap since the previous frame, at least 1: frames at 0, 40 and 100 ms get 1, 40 and
    // 60.
    packet->duration = lastTime ? std::max<std::int64_t>(1, time - *lastTime) : 1;
    // Every JPEG decodes on its own, so a player can seek to any frame.
    packet->flags |= AV_PKT_FLAG_KEY;
    packet->stream_index = stream->index;
    // avformat_write_header may replace the stream's time base, so the times are converted to
    // whatever it settled on.
    av_packet_rescale_ts(packet.get(), kTimeBase, stream->time_base);
    check(av_write_frame(context, packet.get()), "cannot write a frame of the recording");
    lastTime = time;
  }

  void finish() {
    // A trailer is valid only after a header; a recording without frames is just closed.
    if (headerWritten) {
      check(av_write_trailer(context), "cannot end the recording");
    }
    check(avio_closep(&context->pb), "cannot close the recording");
  }

  AVFormatContext* context = nullptr;
  AVStream* stream = nullptr;
  bool headerWritten = false;
  // Time of the last frame written; empty until one is, which gives the first frame time 0.
  std::optional<std::int64_t> lastTime;
  Clock::time_point start;
};

MjpegRecorder::MjpegRecorder(const std::string& path)
    : _path(path), _muxer(std::make_unique<Muxer>(path)) {}

// The exception stops here because one leaving a destructor would end the process.
MjpegRecorder::~MjpegRecorder() {
  try {
    close();
  } catch (const RecordError& error) {
    std::cerr << error.what() << std::endl;
  }
}

bool MjpegRecorder::add(const unsigned char* jpeg, std::size_t size, Clock::time_point arrival) {
  if (_muxer == nullptr) {
    return false;
  }
  // Checked before the header is written, so a bad first stream cannot set the track's size.
  const std::optional<jpeg::Shape> shape = jpeg::shapeOf(jpeg, size);
  if (!shape) {
    return false;
  }
  if (!_muxer->headerWritten) {
    _muxer->writeHeader(*shape);
    _muxer->start = arrival;
  }
  // Arrivals 0, 40.2 and 40.7 ms after the start truncate to 0, 40 and 40, and are written as 0,
  // 40 and 41. An arrival earlier than the last frame also moves to one past it, so times always
  // rise.
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(arrival - _muxer->start);
  // Two frames within a millisecond still get times of their own.
  const std::int64_t time =
      _muxer->lastTime ? std::max<std::int64_t>(since.count(), *_muxer->lastTime + 1) : 0;
  _muxer->write(jpeg, size, time);
  ++_frames;
  return true;
}

void MjpegRecorder::close() {
  if (_muxer == nullptr) {
    return;
  }
  // Taking the muxer out first marks the recorder closed even if finish() throws: the context is
  // still freed, and the destructor's close() does not try again.
  const std::unique_ptr<Muxer> muxer = std::move(_muxer);
  muxer->finish();
}

}  // namespace recording
