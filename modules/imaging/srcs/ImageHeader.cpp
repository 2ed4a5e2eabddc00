/*
 * Works out the width, height, channels and sample size of an image from its header, and turns
 * down files too large to decode. readGeometry() wraps the caller's ReadAt in a Bytes, which loads
 * the first 64 KiB, and hands that to one parser per format in turn until one gives a geometry.
 * The parsers share no state beyond those bytes: each checks its own signature, reads fields as
 * optionals and passes them to geometry(), where a missing or zero size becomes no answer.
 * imageFileRefusal() runs the same path over a file, then compares the result with the limits.
 */
#include "imaging/ImageHeader.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <string_view>
#include <vector>

namespace imaging {

namespace {

// The first bytes of an image, read at once: enough for the whole header of
// every format read here but a JPEG with long metadata segments and a TIFF
// whose directory follows its pixels, which are read piece by piece.
constexpr std::size_t kHeadSize = 64 * 1024;
// Bounds on the structures walked, so that no header keeps the reader going.
constexpr int kMaxJpegSegments = 4096;
// A directory that claims more entries is refused outright, not read up to the bound.
constexpr std::uint64_t kMaxTiffEntries = 4096;
// Counted per call of jp2Box(), so each level of nesting has its own allowance.
constexpr int kMaxBoxes = 256;
constexpr int kMaxExrAttributes = 1024;

using Geometry = std::optional<ImageGeometry>;

// An image's bytes: its head in memory, the rest through its ReadAt. Every
// access is checked against the end; none reads past it.
class Bytes {
 public:
  explicit Bytes(const ReadAt& read) : _read(read), _head(kHeadSize) {
    // The min() keeps the size right even if a reader reports more than it was asked for.
    // Shrinking the vector to what arrived is what lets copy() tell a short image from a long one.
    _head.resize(std::min(read(0, _head.data(), _head.size()), kHeadSize));
  }

  // The view points into _head, so it must not outlive this object. Parsers that search it see at
  // most kHeadSize bytes, however long the image is.
  std::string_view head() const {
    return {reinterpret_cast<const char*>(_head.data()), _head.size()};
  }

  bool copy(std::uint64_t offset, unsigned char* out, std::size_t size) const {
    // Without this, an offset near 2^64 taken from a header would wrap round in the sum below and
    // pass for one inside the head.
    if (offset > std::numeric_limits<std::uint64_t>::max() - size) {
      return false;
    }
    // A range that straddles the end of the head is not pieced together: it is read whole through
    // _read.
    if (offset + size <= _head.size()) {
      std::memcpy(out, _head.data() + offset, size);
      return true;
    }
    // A head shorter than kHeadSize is the whole image.
    return _head.size() == kHeadSize && _read(offset, out, size) == size;
  }

  bool matches(std::uint64_t offset, std::string_view text) const {
    // Sixteen bytes cover the signatures used here, the longest being the 12 of JP2. A longer text
    // never matches, so enlarge this before adding one.
    unsigned char bytes[16];
    return text.size() <= sizeof bytes && copy(offset, bytes, text.size()) &&
           std::memcmp(bytes, text.data(), text.size()) == 0;
  }

  // The unsigned integer of size bytes (at most 8) at offset.
  std::optional<std::uint64_t> number(std::uint64_t offset, std::size_t size,
                                      bool bigEndian) const {
    unsigned char bytes[8];
    if (size > sizeof bytes || !copy(offset, bytes, size)) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t n = 0; n < size; ++n) {
      // The most significant byte goes in first, whichever end it is stored at. The bytes 2A 00
      // read as little-endian take index 1, then index 0, and give 0x002A, which is 42.
      const std::size_t at = bigEndian ? n : size - 1 - n;
      value = value << 8 | bytes[at];
    }
    return value;
  }
  std::optional<std::uint64_t> u8(std::uint64_t offset) const { return number(offset, 1, true); }
  std::optional<std::uint64_t> be16(std::uint64_t offset) const { return number(offset, 2, true); }
  std::optional<std::uint64_t> be32(std::uint64_t offset) const { return number(offset, 4, true); }
  std::optional<std::uint64_t> le16(std::uint64_t offset) const { return number(offset, 2, false); }
  std::optional<std::uint64_t> le32(std::uint64_t offset) const { return number(offset, 4, false); }

 private:
  // Held by reference: the ReadAt must outlive this object, as it does in readGeometry(), where
  // both last for one call.
  const ReadAt& _read;
  std::vector<unsigned char> _head;
};

// A geometry from values read, when each was there and the sizes are in
// range; nothing otherwise.
Geometry geometry(std::optional<std::uint64_t> width, std::optional<std::uint64_t> height,
                  std::uint64_t channels, std::uint64_t bytesPerSample) {
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint32_t>::max();
  // Parsers rely on these checks instead of making their own: they pass reads that may have
  // failed, a width of 0 for a missing tag, or 0 channels for an unknown colour type. The upper
  // bounds make the narrowing casts below lossless.
  if (!width || !height || *width == 0 || *height == 0 || *width > kLargest || *height > kLargest ||
      channels == 0 || channels > kLargest || bytesPerSample == 0 || bytesPerSample > 8) {
    return std::nullopt;
  }
  return ImageGeometry{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height),
                       static_cast<std::uint32_t>(channels),
                       static_cast<std::uint32_t>(bytesPerSample)};
}

Geometry png(const Bytes& bytes) {
  if (!bytes.matches(0, "\x89PNG\r\n\x1a\n") || !bytes.matches(12, "IHDR")) {
    return std::nullopt;
  }
  const auto depth = bytes.u8(24);
  const auto colour = bytes.u8(25);
  if (!depth || !colour) {
    return std::nullopt;
  }
  // Types 1 and 5 do not exist and hold 0, which geometry() refuses. Type 3 is the palette,
  // counted as the 3 channels it expands to.
  static constexpr std::uint64_t kChannels[] = {1, 0, 3, 3, 2, 0, 4};  // by colour type
  const std::uint64_t channels = *colour < 7 ? kChannels[*colour] : 0;
  // Depths of 1, 2, 4 and 8 bits all count as one byte per sample, since packed samples are
  // widened when decoded.
  return geometry(bytes.be32(16), bytes.be32(20), channels, *depth == 16 ? 2 : 1);
}

bool isJpegFrameMarker(std::uint64_t marker) {
  // The three codes left out of the range are no frame headers: C4 defines Huffman tables, C8 is
  // reserved and CC sets arithmetic coding conditions.
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

Geometry jpeg(const Bytes& bytes) {
  if (!bytes.matches(0, "\xFF\xD8")) {
    return std::nullopt;
  }
  std::uint64_t at = 2;
  // Steps from marker to marker until a frame header turns up. Offsets past the head go through
  // ReadAt, so long metadata before the frame is skipped without being loaded. Fill bytes use up
  // turns of this loop too.
  for (int segment = 0; segment < kMaxJpegSegments; ++segment) {
    const auto lead = bytes.u8(at);
    const auto marker = bytes.u8(at + 1);
    if (!lead || !marker || *lead != 0xFF) {
      return std::nullopt;
    }
    if (*marker == 0xFF) {  // a fill byte
      // Moves on by one byte only, because the second FF may itself be the lead byte of the real
      // marker.
      at += 1;
      continue;
    }
    if (*marker == 0x01 || (*marker >= 0xD0 && *marker <= 0xD8)) {  // no length
      at += 2;
      continue;
    }
    if (*marker == 0xD9 || *marker == 0xDA) {  // image end, or a scan before any frame
      return std::nullopt;
    }
    const auto length = bytes.be16(at + 2);
    // The length counts its own two bytes, so anything below 2 is malformed.
    if (!length || *length < 2) {
      return std::nullopt;
    }
    if (isJpegFrameMarker(*marker)) {
      const auto precision = bytes.u8(at + 4);
      const auto components = bytes.u8(at + 9);
      if (!precision || !components) {
        return std::nullopt;
      }
      // A frame header stores the height before the width, hence the offsets 7 and then 5.
      return geometry(bytes.be16(at + 7), bytes.be16(at + 5), *components, *precision > 8 ? 2 : 1);
    }
    // Two for the marker, then the length, which includes its own field: a segment at 2 with
    // length 16 puts the next marker at 20.
    at += 2 + *length;
  }
  return std::nullopt;
}

// A 32-bit value as read, taken as signed.
std::optional<std::int64_t> signed32(std::optional<std::uint64_t> value) {
  if (!value) {
    return std::nullopt;
  }
  // Subtracts 2^32 when the top bit is set: 0xFFFFFFFE becomes 4294967294 - 4294967296 = -2. The
  // 64-bit result leaves room for magnitude() to negate even -2^31.
  return static_cast<std::int64_t>(*value) - static_cast<std::int64_t>(*value & 0x80000000u) * 2;
}

// A size from a signed value: BMP heights are negative for rows stored top-down.
std::optional<std::uint64_t> magnitude(std::optional<std::int64_t> value) {
  if (!value) {
    return std::nullopt;
  }
  return static_cast<std::uint64_t>(*value < 0 ? -*value : *value);
}

Geometry bmp(const Bytes& bytes) {
  if (!bytes.matches(0, "BM")) {
    return std::nullopt;
  }
  const auto headerSize = bytes.le32(14);
  if (!headerSize) {
    return std::nullopt;
  }
  // This header has narrower fields at other offsets, so it must be told apart before any of the
  // reads below.
  if (*headerSize == 12) {  // the OS/2 core header: 16-bit sizes
    const auto bits = bytes.le16(24);
    return bits ? geometry(bytes.le16(18), bytes.le16(20), *bits == 32 ? 4 : 3, 1) : std::nullopt;
  }
  const auto width = bytes.le32(18);
  const auto bits = bytes.le16(28);
  // The header starts at byte 14 and the bit count ends at byte 30, so a header under 16 bytes
  // does not contain it. Only the height may be negative; a width with its sign bit set is
  // refused.
  if (*headerSize < 16 || !width || !bits || (*width & 0x80000000u) != 0) {
    return std::nullopt;
  }
  // Palette and 16-bit images count as 3 channels, as they expand to colour when decoded.
  return geometry(width, magnitude(signed32(bytes.le32(22))), *bits == 32 ? 4 : 3, 1);
}

// The first image directory of a TIFF or BigTIFF file.
class TiffDirectory {
 public:
  explicit TiffDirectory(const Bytes& bytes) : _bytes(bytes) {}

  // Must succeed before value() is called: it sets the byte order, the offset size and the place
  // of the entries that value() walks.
  bool open() {
    if (_bytes.matches(0, "II")) {
      _bigEndian = false;
    } else if (!_bytes.matches(0, "MM")) {
      return false;
    }
    const auto version = number(2, 2);
    // An optional that holds nothing compares unequal to any number, so a failed read falls
    // through to the refusal.
    if (version == 42u) {
      _offsetSize = 4;
    } else if (version == 43u && number(4, 2) == 8u) {
      _offsetSize = 8;
    } else {
      return false;
    }
    // The classic header keeps the directory's offset at byte 4. BigTIFF keeps it at byte 8, after
    // its offset size and a reserved field, and widens the entry count from 2 bytes to 8.
    const auto directory = number(_offsetSize == 4 ? 4 : 8, _offsetSize);
    const auto count = directory ? number(*directory, _offsetSize == 4 ? 2 : 8) : std::nullopt;
    if (!count || *count > kMaxTiffEntries) {
      return false;
    }
    _entries = *directory + (_offsetSize == 4 ? 2 : 8);
    _count = *count;
    return true;
  }

  // The first value of the tag, or fallback when the directory lacks it;
  // nothing when its entry cannot be read.
  std::optional<std::uint64_t> value(std::uint64_t tag, std::uint64_t fallback) const {
    // An entry is a 2-byte tag, a 2-byte type, a count and a value field. The last two are as wide
    // as an offset, so 4 + 2 x 4 = 12 or 4 + 2 x 8 = 20.
    const std::uint64_t entrySize = _offsetSize == 4 ? 12 : 20;
    for (std::uint64_t n = 0; n < _count; ++n) {
      const std::uint64_t entry = _entries + n * entrySize;
      if (number(entry, 2) == tag) {
        return first(entry);
      }
    }
    return fallback;
  }

 private:
  std::optional<std::uint64_t> number(std::uint64_t offset, std::size_t size) const {
    return _bytes.number(offset, size, _bigEndian);
  }

  std::optional<std::uint64_t> first(std::uint64_t entry) const {
    const auto type = number(entry + 2, 2);
    const auto count = number(entry + 4, _offsetSize);
    if (!type || !count || *count == 0) {
      return std::nullopt;
    }
    // Only unsigned integers of 2, 4 or 8 bytes are taken. Another type makes the tag unreadable,
    // which is not the same as absent: the caller gets nothing, not the fallback.
    const std::size_t size = *type == 3 ? 2 : *type == 4 ? 4 : *type == 16 ? 8 : 0;
    if (size == 0) {
      return std::nullopt;
    }
    const std::uint64_t field = entry + 4 + _offsetSize;
    // Values that fit lie in the field itself; otherwise it holds their offset. In a classic file
    // 4 / 2 = 2 short values fit, so the three bit depths of an RGB image are stored elsewhere,
    // while one or two are read in place.
    if (*count <= _offsetSize / size) {
      return number(field, size);
    }
    const auto offset = number(field, _offsetSize);
    return offset ? number(*offset, size) : std::nullopt;
  }

  const Bytes& _bytes;
  bool _bigEndian = true;
  std::size_t _offsetSize = 4;
  std::uint64_t _entries = 0;
  std::uint64_t _count = 0;
};

Geometry tiff(const Bytes& bytes) {
  TiffDirectory directory(bytes);
  if (!directory.open()) {
    return std::nullopt;
  }
  // The fallbacks of 1 are the TIFF defaults for these two tags. Width and height have none, so
  // their fallback of 0 below makes geometry() refuse the image.
  const auto bits = directory.value(258, 1);
  const auto samples = directory.value(277, 1);
  if (!bits || !samples || *bits > 64) {
    return std::nullopt;
  }
  // Rounds bits up to whole bytes: 1 bit gives 8 / 8 = 1, 12 bits give 19 / 8 = 2. Only the first
  // sample's depth is looked at.
  return geometry(directory.value(256, 0), directory.value(257, 0), *samples, (*bits + 7) / 8);
}

Geometry webp(const Bytes& bytes) {
  if (!bytes.matches(0, "RIFF") || !bytes.matches(8, "WEBP")) {
    return std::nullopt;
  }
  if (bytes.matches(12, "VP8 ")) {
    const auto width = bytes.le16(26);
    const auto height = bytes.le16(28);
    if (!bytes.matches(23, "\x9d\x01\x2a") || !width || !height) {
      return std::nullopt;
    }
    // The low 14 bits are the size; the two above them are a scaling hint and must be masked off.
    return geometry(*width & 0x3FFF, *height & 0x3FFF, 3, 1);
  }
  if (bytes.matches(12, "VP8L")) {
    const auto sizes = bytes.le32(21);
    if (bytes.u8(20) != 0x2Fu || !sizes) {
      return std::nullopt;
    }
    // Both sizes are stored less one in a single word, the width in the low 14 bits and the height
    // in the next 14. A width of 640 is stored as 639.
    return geometry((*sizes & 0x3FFF) + 1, ((*sizes >> 14) & 0x3FFF) + 1, 4, 1);
  }
  if (bytes.matches(12, "VP8X")) {
    // The canvas size, two 24-bit fields that are also stored less one.
    const auto width = bytes.number(24, 3, false);
    const auto height = bytes.number(27, 3, false);
    return width && height ? geometry(*width + 1, *height + 1, 4, 1) : std::nullopt;
  }
  return std::nullopt;
}

Geometry sunRaster(const Bytes& bytes) {
  const auto depth = bytes.be32(12);
  if (!bytes.matches(0, "\x59\xA6\x6A\x95") || !depth) {
    return std::nullopt;
  }
  return geometry(bytes.be32(4), bytes.be32(8), *depth == 32 ? 4 : 3, 1);
}

// The words of a text header: whitespace apart, '#' to the end of a line a
// comment.
class Words {
 public:
  Words(std::string_view text, std::size_t from) : _text(text), _at(from) {}

  std::string_view next() {
    while (_at < _text.size()) {
      if (_text[_at] == '#') {
        const std::size_t end = _text.find('\n', _at);
        // Stops on the newline, not after it, so that the next turn skips it as whitespace.
        _at = end == std::string_view::npos ? _text.size() : end;
      } else if (std::strchr(" \t\r\n\v\f", _text[_at]) != nullptr) {
        ++_at;
      } else {
        break;
      }
    }
    const std::size_t start = _at;
    // A '#' ends a word as well, so "640#wide" gives 640 and the comment is skipped by the next
    // call.
    while (_at < _text.size() && std::strchr(" \t\r\n\v\f#", _text[_at]) == nullptr) {
      ++_at;
    }
    // A word that runs to the end of the text may be cut short.
    return _at < _text.size() ? _text.substr(start, _at - start) : std::string_view();
  }

  // The next word as a decimal number below 2^32.
  std::optional<std::uint64_t> number() { return decimal(next()); }

  static std::optional<std::uint64_t> decimal(std::string_view word) {
    // Ten digits cannot overflow 64 bits. A sign or a decimal point makes the word no number, and
    // a size that passes here but exceeds 32 bits is refused by geometry().
    if (word.empty() || word.size() > 10 || word.find_first_not_of("0123456789") != word.npos) {
      return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char digit : word) {
      value = value * 10 + static_cast<std::uint64_t>(digit - '0');
    }
    return value;
  }

 private:
  std::string_view _text;
  std::size_t _at;
};

Geometry portableAnymap(const Bytes& bytes) {
  const std::string_view head = bytes.head();
  if (head.size() < 3 || head[0] != 'P' || std::strchr(" \t\r\n", head[2]) == nullptr) {
    return std::nullopt;
  }
  const char kind = head[1];
  Words words(head, 2);
  // The scale that follows the height is left unread, as it does not affect the size.
  if (kind == 'F' || kind == 'f') {  // PFM: floats
    const auto width = words.number();
    const auto height = words.number();
    return geometry(width, height, kind == 'F' ? 3 : 1, 4);
  }
  if (kind == '7') {  // PAM: named fields up to ENDHDR
    std::optional<std::uint64_t> width, height, depth, largest;
    // An empty word means the text ran out before ENDHDR. Fields may come in any order; those not
    // named here, and their values, go by as plain words.
    for (std::string_view word = words.next(); !word.empty() && word != "ENDHDR";
         word = words.next()) {
      if (word == "WIDTH") {
        width = words.number();
      } else if (word == "HEIGHT") {
        height = words.number();
      } else if (word == "DEPTH") {
        depth = words.number();
      } else if (word == "MAXVAL") {
        largest = words.number();
      }
    }
    if (!depth || !largest) {
      return std::nullopt;
    }
    return geometry(width, height, *depth, *largest > 255 ? 2 : 1);
  }
  if (kind < '1' || kind > '6') {
    return std::nullopt;
  }
  const auto width = words.number();
  const auto height = words.number();
  const bool bitmap = kind == '1' || kind == '4';
  // Bitmaps have no maximum value in their header: the next word would already be pixel data.
  const auto largest = bitmap ? std::optional<std::uint64_t>(1) : words.number();
  if (!largest) {
    return std::nullopt;
  }
  return geometry(width, height, kind == '3' || kind == '6' ? 3 : 1, *largest > 255 ? 2 : 1);
}

Geometry radiance(const Bytes& bytes) {
  const std::string_view head = bytes.head();
  if (head.substr(0, 2) != "#?") {
    return std::nullopt;
  }
  // A blank line ends the header's variables; the resolution line comes right after it.
  const std::size_t end = head.find("\n\n");
  if (end == std::string_view::npos) {
    return std::nullopt;
  }
  Words words(head, end + 2);
  std::optional<std::uint64_t> width, height;
  // The line reads like "-Y 480 +X 640", with the axes in either order. If one is named twice, the
  // other stays unset and geometry() refuses the image.
  for (int axis = 0; axis < 2; ++axis) {
    const std::string_view name = words.next();
    const auto value = words.number();
    if (name == "-Y" || name == "+Y") {
      height = value;
    } else if (name == "-X" || name == "+X") {
      width = value;
    }
  }
  return geometry(width, height, 3, 4);
}

// The bits per sample of a JPEG 2000 depth byte: its low 7 bits plus one.
std::uint64_t jpeg2000Bytes(std::uint64_t depth) {
  // Adding 7 rounds up to whole bytes: a depth byte of 7 means 8 bits and gives 1, while 11 means
  // 12 bits and gives 19 / 8 = 2. The mask drops the top bit, which marks signed samples.
  return ((depth & 0x7F) + 1 + 7) / 8;
}

Geometry jpeg2000Codestream(const Bytes& bytes, std::uint64_t at) {
  if (!bytes.matches(at, "\xFF\x4F\xFF\x51")) {
    return std::nullopt;
  }
  const auto right = bytes.be32(at + 8);
  const auto bottom = bytes.be32(at + 12);
  const auto left = bytes.be32(at + 16);
  const auto top = bytes.be32(at + 20);
  const auto components = bytes.be16(at + 40);
  const auto depth = bytes.u8(at + 42);
  // The order of the edges is checked first because the subtraction below is unsigned and would
  // wrap to a huge size.
  if (!right || !bottom || !left || !top || !components || !depth || *left >= *right ||
      *top >= *bottom) {
    return std::nullopt;
  }
  // The image need not start at the grid's origin: a right edge of 700 and a left edge of 60 make
  // it 640 wide.
  return geometry(*right - *left, *bottom - *top, *components, jpeg2000Bytes(*depth));
}

// The JP2 box of the given type among the boxes from begin to end: where its
// contents start and end.
std::optional<std::pair<std::uint64_t, std::uint64_t>> jp2Box(const Bytes& bytes,
                                                              std::uint64_t begin,
                                                              std::uint64_t end,
                                                              std::string_view type) {
  std::uint64_t at = begin;
  for (int box = 0; box < kMaxBoxes && at < end; ++box) {
    auto length = bytes.be32(at);
    std::uint64_t header = 8;
    // A length of 1 says that the real one follows the type as 8 bytes, which makes the box header
    // 16 bytes long.
    if (length == 1u) {
      length = bytes.number(at + 8, 8, true);
      header = 16;
    }
    // The length includes the box header, so a smaller one is malformed; refusing it also
    // guarantees that each turn moves forward. Comparing with end - at avoids a sum that could
    // overflow.
    if (!length || *length < header || *length > end - at) {
      return std::nullopt;
    }
    if (bytes.matches(at + 4, type)) {
      return std::make_pair(at + header, at + *length);
    }
    at += *length;
  }
  return std::nullopt;
}

Geometry jpeg2000(const Bytes& bytes) {
  if (bytes.matches(0, "\xFF\x4F\xFF\x51")) {
    return jpeg2000Codestream(bytes, 0);
  }
  // The length is given because the text begins with zero bytes, at which a plain literal would
  // end.
  if (!bytes.matches(0, std::string_view("\0\0\0\x0cjP  \r\n\x87\n", 12))) {
    return std::nullopt;
  }
  // The image's length is not known here, so the top level has no bound of its own; running past
  // the end shows up as a failed read.
  const std::uint64_t anywhere = std::numeric_limits<std::uint64_t>::max();
  const auto header = jp2Box(bytes, 12, anywhere, "jp2h");
  // The image header box lies inside the "jp2h" box, so the second search is confined to that
  // box's contents.
  const auto image = header ? jp2Box(bytes, header->first, header->second, "ihdr") : std::nullopt;
  if (!image) {
    return std::nullopt;
  }
  const auto components = bytes.be16(image->first + 8);
  const auto depth = bytes.u8(image->first + 10);
  if (!components || !depth) {
    return std::nullopt;
  }
  // The height is stored first in this box.
  return geometry(bytes.be32(image->first + 4), bytes.be32(image->first), *components,
                  jpeg2000Bytes(*depth));
}

Geometry openExr(const Bytes& bytes) {
  const std::string_view head = bytes.head();
  if (!bytes.matches(0, "\x76\x2F\x31\x01")) {
    return std::nullopt;
  }
  // Attributes start after the 4-byte signature and 4 bytes of version and flags. Each is a name
  // and a type, both ended by a zero byte, then a 4-byte size and the value.
  std::size_t at = 8;
  for (int attribute = 0; attribute < kMaxExrAttributes; ++attribute) {
    const std::size_t nameEnd = head.find('\0', at);
    if (nameEnd == std::string_view::npos || nameEnd == at) {
      return std::nullopt;  // the end of the header, or cut short, without a data window
    }
    const std::size_t typeEnd = head.find('\0', nameEnd + 1);
    const auto size = typeEnd == std::string_view::npos ? std::nullopt : bytes.le32(typeEnd + 1);
    if (!size) {
      return std::nullopt;
    }
    // One byte for the zero that ends the type and four for the size.
    const std::size_t value = typeEnd + 5;
    if (head.substr(at, nameEnd - at) == "dataWindow" && *size == 16) {
      const auto left = signed32(bytes.le32(value));
      const auto top = signed32(bytes.le32(value + 4));
      const auto right = signed32(bytes.le32(value + 8));
      const auto bottom = signed32(bytes.le32(value + 12));
      if (!left || !top || !right || !bottom || *right < *left || *bottom < *top) {
        return std::nullopt;
      }
      // The window's corners are inclusive, so columns 0 to 1919 make 1919 - 0 + 1 = 1920. The
      // 64-bit values keep the difference of two 32-bit corners from overflowing. Channels and
      // sample size are taken as 3 floats, whatever the file stores.
      return geometry(static_cast<std::uint64_t>(*right - *left + 1),
                      static_cast<std::uint64_t>(*bottom - *top + 1), 3, 4);
    }
    // The names are searched for in the head alone, so a value that runs past it ends the walk.
    // The min() stops the subtraction from wrapping when the value would start beyond the head.
    if (*size > head.size() - std::min(head.size(), value)) {
      return std::nullopt;
    }
    at = value + *size;
  }
  return std::nullopt;
}

}  // namespace

std::optional<ImageGeometry> readGeometry(const ReadAt& read) {
  const Bytes bytes(read);
  // A new format needs a function with this same signature and a place in this list. A parser that
  // knows the signature but finds the header broken gives nothing, and the rest are still tried.
  for (const auto format :
       {png, jpeg, bmp, tiff, webp, sunRaster, portableAnymap, radiance, jpeg2000, openExr}) {
    if (const Geometry found = format(bytes)) {
      return found;
    }
  }
  return std::nullopt;
}

std::optional<ImageGeometry> readGeometry(const unsigned char* data, std::size_t size) {
  return readGeometry([data, size](std::uint64_t offset, unsigned char* out, std::size_t wanted) {
    // Also keeps size - offset below from wrapping.
    if (offset >= size) {
      return std::size_t{0};
    }
    const std::size_t count = std::min<std::uint64_t>(wanted, size - offset);
    std::memcpy(out, data + offset, count);
    return count;
  });
}

std::uint64_t decodedBytes(const ImageGeometry& geometry) {
  // The first factor is widened so that the product is taken in 64 bits. Grey counts as 3 channels
  // because it may end as BGR: 1920 x 1080 grey at 8 bits gives 6220800 bytes.
  return std::uint64_t{geometry.width} * geometry.height * std::max(geometry.channels, 3u) *
         geometry.bytesPerSample;
}

std::string imageFileRefusal(const std::string& path, const ImageLimits& limits) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return "it cannot be opened";
  }
  const auto geometry =
      readGeometry([&file](std::uint64_t offset, unsigned char* out, std::size_t size) {
        // A read that meets the end of the file leaves the stream failed, and seekg() does nothing
        // on a failed stream. Without this, one parser's read past the end would spoil the reads
        // of those after it.
        file.clear();
        if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max()) ||
            !file.seekg(static_cast<std::streamoff>(offset))) {
          return std::size_t{0};
        }
        file.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(size));
        return static_cast<std::size_t>(file.gcount());
      });
  if (!geometry) {
    return "its size cannot be read from its header";
  }
  const std::string size =
      std::to_string(geometry->width) + " x " + std::to_string(geometry->height);
  // Comes before the byte count so that decodedBytes() cannot overflow: within the default limits,
  // 2^13 x 2^13 x 2^32 channels x 8 bytes stays at 2^61.
  if (geometry->width > limits.maxWidth || geometry->height > limits.maxHeight) {
    return "it is " + size + " pixels, more than " + std::to_string(limits.maxWidth) + " x " +
           std::to_string(limits.maxHeight);
  }
  const std::uint64_t bytes = decodedBytes(*geometry);
  // An image exactly at the limit passes: 8192 x 8192 with 4 channels of one byte is 256 MiB,
  // while 3 channels of two bytes take 384 MiB and are refused.
  if (bytes > limits.maxDecodedBytes) {
    return "it is " + size + " pixels and takes " + std::to_string(bytes >> 20) +
           " MiB decoded, more than " + std::to_string(limits.maxDecodedBytes >> 20) + " MiB";
  }
  return {};
}

}  // namespace imaging
