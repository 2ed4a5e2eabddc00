#include "imaging/JpegDecoder.hpp"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstring>
#include <string>

#include <jpeglib.h>

namespace jpeg {

namespace {

// The cancellation flag of the innermost CancelScope on this thread.
thread_local const std::atomic<bool>* tCancelFlag = nullptr;

constexpr unsigned char kMarkerPrefix = 0xFF;
constexpr unsigned char kStuffedZero = 0x00;
constexpr unsigned char kEndOfImage = 0xD9;
constexpr unsigned char kStartOfScan = 0xDA;

// Markers that stand alone, without a length and a segment: TEM, RST0 to
// RST7 and SOI.
bool standsAlone(unsigned char code) {
  return code == 0x01 || (code >= 0xD0 && code <= 0xD8);
}

// The position of the code byte of the first marker at or after at: 0xFF,
// any number of fill bytes 0xFF, then a code other than 0 (in entropy-coded
// data 0xFF 0x00 stands for the data byte 0xFF). size when there is none.
std::size_t nextMarkerCode(const unsigned char* data, std::size_t size, std::size_t at) {
  while (at < size) {
    const void* prefix = std::memchr(data + at, kMarkerPrefix, size - at);
    if (prefix == nullptr) {
      return size;
    }
    std::size_t code = static_cast<std::size_t>(static_cast<const unsigned char*>(prefix) - data);
    while (code < size && data[code] == kMarkerPrefix) {
      ++code;
    }
    if (code < size && data[code] != kStuffedZero) {
      return code;
    }
    at = code + 1;
  }
  return size;
}

// One decode's state, shared with libjpeg's callbacks through client_data.
// Plain data only: libjpeg leaves a decode by a jump that runs no destructor.
struct Session {
  jpeg_decompress_struct decompressor;
  jpeg_error_mgr errors;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  const unsigned char* data;
  std::size_t size;
  const std::atomic<bool>* cancel;
  bool cancelled;
  // Where readPixels writes: the first row and the distance between rows.
  unsigned char* pixels;
  std::size_t rowStride;
};

Session& sessionOf(j_common_ptr common) {
  return *static_cast<Session*>(common->client_data);
}

// libjpeg's error exit: back to runGuarded.
[[noreturn]] void leaveDecode(j_common_ptr common) {
  std::longjmp(sessionOf(common).jump, 1);
}

// A warning (level -1) means corrupt data, a truncated stream included:
// treated as an error, so that no damaged image is ever shown. Trace
// messages (levels 0 and up) are dropped.
void onMessage(j_common_ptr common, int level) {
  if (level < 0) {
    leaveDecode(common);
  }
}

// Called by libjpeg once per row of blocks while it reads a scan, and once
// per row of pixels while it writes them.
void onProgress(j_common_ptr common) {
  Session& session = sessionOf(common);
  if (session.cancel != nullptr && session.cancel->load()) {
    session.cancelled = true;
    leaveDecode(common);
  }
}

// Runs step and returns true, or returns false when libjpeg left it through
// leaveDecode. The decoder's only setjmp: neither this frame nor any frame of
// step may hold an object with a destructor, since the jump skips them.
bool runGuarded(Session& session, void (*step)(Session&)) {
  if (setjmp(session.jump) != 0) {
    return false;
  }
  step(session);
  return true;
}

void readHeader(Session& session) {
  jpeg_decompress_struct& decompressor = session.decompressor;
  jpeg_create_decompress(&decompressor);
  session.progress.progress_monitor = onProgress;
  decompressor.progress = &session.progress;
  jpeg_mem_src(&decompressor, session.data, static_cast<unsigned long>(session.size));
  jpeg_read_header(&decompressor, TRUE);
}

void readPixels(Session& session) {
  jpeg_decompress_struct& decompressor = session.decompressor;
  jpeg_start_decompress(&decompressor);
  while (decompressor.output_scanline < decompressor.output_height) {
    JSAMPROW row = session.pixels + std::size_t{decompressor.output_scanline} * session.rowStride;
    jpeg_read_scanlines(&decompressor, &row, 1);
  }
  jpeg_finish_decompress(&decompressor);
}

// Releases everything libjpeg allocated for a decode, however it ended.
class DestroyOnExit {
 public:
  explicit DestroyOnExit(jpeg_decompress_struct& decompressor) : _decompressor(decompressor) {}
  ~DestroyOnExit() { jpeg_destroy_decompress(&_decompressor); }
  DestroyOnExit(const DestroyOnExit&) = delete;
  DestroyOnExit& operator=(const DestroyOnExit&) = delete;

 private:
  jpeg_decompress_struct& _decompressor;
};

// What a decode that libjpeg left early gives: Cancelled, or no image.
cv::Mat abandoned(const Session& session) {
  if (session.cancelled) {
    throw Cancelled();
  }
  return {};
}

}  // namespace

CancelScope::CancelScope(const std::atomic<bool>& flag) : _outer(tCancelFlag) {
  tCancelFlag = &flag;
}

CancelScope::~CancelScope() {
  tCancelFlag = _outer;
}

std::size_t countScans(const unsigned char* data, std::size_t size) {
  if (size < 2 || data[0] != kMarkerPrefix || data[1] != 0xD8) {
    return 0;
  }
  std::size_t scans = 0;
  std::size_t at = 2;
  while ((at = nextMarkerCode(data, size, at)) < size) {
    const unsigned char code = data[at++];
    if (code == kEndOfImage) {
      break;
    }
    if (standsAlone(code)) {
      continue;
    }
    if (code == kStartOfScan) {
      ++scans;  // its entropy-coded data follows the segment
    }
    if (at + 2 > size) {
      break;
    }
    const std::size_t length = (std::size_t{data[at]} << 8) | data[at + 1];
    if (length < 2) {
      break;  // the decoder stops here too
    }
    at += length;
  }
  return scans;
}

namespace {

// Reads the headers of the stream that session holds; its image type and
// byte count once they are within the limits, or nothing when libjpeg
// refuses them or the stream has an image type that no image of the
// viewer's holds. Throws Refused for a stream beyond the limits.
struct Header {
  int type;
  std::uint64_t width;
  std::uint64_t height;
};

std::optional<Header> checkedHeader(Session& session) {
  const std::size_t scans = countScans(session.data, session.size);
  if (scans > kMaxScans) {
    throw Refused("its JPEG stream has " + std::to_string(scans) + " scans, more than " +
                  std::to_string(kMaxScans));
  }
  if (!runGuarded(session, readHeader)) {
    return std::nullopt;
  }
  jpeg_decompress_struct& decompressor = session.decompressor;
  int type = CV_8UC1;
  if (decompressor.num_components == 1) {
    decompressor.out_color_space = JCS_GRAYSCALE;
  } else if (decompressor.num_components == 3) {
    decompressor.out_color_space = JCS_EXT_BGR;
    type = CV_8UC3;
  } else {
    return std::nullopt;  // CMYK and the like: no image type of the viewer's holds them
  }
  const std::uint64_t width = decompressor.image_width;
  const std::uint64_t height = decompressor.image_height;
  const std::uint64_t bytes = width * height * static_cast<std::uint64_t>(CV_MAT_CN(type));
  if (bytes > kMaxDecodedBytes) {
    throw Refused("its JPEG image of " + std::to_string(width) + " x " + std::to_string(height) +
                  " pixels needs " + std::to_string(bytes) + " bytes, more than " +
                  std::to_string(kMaxDecodedBytes));
  }
  return Header{type, width, height};
}

// A session over data, its errors and messages routed to the handlers
// above; the caller destroys its decompressor (DestroyOnExit).
void prepare(Session& session, const unsigned char* data, std::size_t size) {
  session.data = data;
  session.size = size;
  session.cancel = tCancelFlag;
  session.decompressor.err = jpeg_std_error(&session.errors);
  session.errors.error_exit = leaveDecode;
  session.errors.emit_message = onMessage;
  session.decompressor.client_data = &session;
}

}  // namespace

std::optional<Shape> shapeOf(const unsigned char* data, std::size_t size) {
  Session session{};
  prepare(session, data, size);
  const DestroyOnExit destroy(session.decompressor);
  try {
    const std::optional<Header> header = checkedHeader(session);
    if (!header || session.cancelled) {
      return std::nullopt;
    }
    return Shape{static_cast<int>(header->height), static_cast<int>(header->width),
                 CV_MAT_CN(header->type)};
  } catch (const Refused&) {
    return std::nullopt;
  }
}

cv::Mat decode(const unsigned char* data, std::size_t size) {
  Session session{};
  prepare(session, data, size);
  const DestroyOnExit destroy(session.decompressor);
  const std::optional<Header> header = checkedHeader(session);
  if (!header) {
    return abandoned(session);
  }
  const std::uint64_t width = header->width;
  const std::uint64_t height = header->height;
  const int type = header->type;

  cv::Mat image(static_cast<int>(height), static_cast<int>(width), type);
  session.pixels = image.data;
  session.rowStride = image.step;
  if (!runGuarded(session, readPixels)) {
    return abandoned(session);
  }
  return image;
}

}  // namespace jpeg
