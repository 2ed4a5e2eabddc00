#include "encoding/pack.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <cctype>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "encoding/traits.hpp"

namespace encoding {

namespace {

// Smallest packed value: its type code alone, for a codec whose payload is
// empty (a unit type, a flag).
constexpr std::size_t kSmallestPackedValue = 2;
// Smallest Dict entry: a packed empty Str key and the smallest value.
constexpr std::size_t kSmallestDictEntry = 2 + kPackedIntSize + kSmallestPackedValue;
// Bytes per line of a hex dump on a stream whose width is not positive.
constexpr std::size_t kDefaultDumpWidth = 16;

// What decoded values take, as charged against the decode budget. A Str,
// List or Dict is too large for std::any's inline buffer, so each decoded one
// is a block of its own; a List's elements are one block of std::any slots;
// a Dict entry is a tree node holding the key and the value.
constexpr std::size_t kDictNodeSize = 4 * sizeof(void*) + sizeof(std::pair<const Str, std::any>);

// What the allocator takes for a block of size bytes: the size and a header
// of one word, rounded up to 16 bytes, and at least 32 (glibc's malloc on a
// 64-bit machine).
constexpr std::size_t blockCost(std::size_t size) {
  return std::max<std::size_t>(32, (size + sizeof(void*) + 15) / 16 * 16);
}

// A Str of length chars: its block, and a second one for chars that do not
// fit in the Str itself.
std::size_t strCost(std::size_t length) {
  static const std::size_t kInlineChars = Str().capacity();
  return blockCost(sizeof(Str)) + (length > kInlineChars ? blockCost(length + 1) : 0);
}

// The type codes of the packed ints and Strs inside Str, List, Dict and image
// payloads (the codes of the int and Str codecs).
constexpr char kIntCode[] = "!i";
constexpr char kStrCode[] = "!s";

// Room that pack reserves before it starts: a small message (the frame size
// message takes 26 bytes) is packed with one allocation.
constexpr std::size_t kInitialPackCapacity = 64;

thread_local int tNestingDepth = 0;
// Bytes that the values decoded by the outermost unpack on this thread may
// still take.
thread_local std::size_t tDecodeBudget = 0;

// Counts one level of pack or unpack on this thread for as long as it lives.
class NestingGuard {
 public:
  NestingGuard() {
    if (tNestingDepth >= kMaxNestingDepth) {
      throwTooDeep();
    }
    ++tNestingDepth;
  }
  ~NestingGuard() { --tNestingDepth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;

  // Throws unless levels more levels fit below the current one: a length
  // prefix is one level below its value, and a Dict key's prefix two below
  // its Dict, as if each were packed or unpacked on its own.
  static void requireLevels(int levels) {
    if (tNestingDepth + levels > kMaxNestingDepth) {
      throwTooDeep();
    }
  }

 private:
  [[noreturn]] static void throwTooDeep() {
    throw FormatError("value nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
  }
};

// Takes bytes from the decode budget of this thread's outermost unpack, or
// throws FormatError naming what was being decoded at index.
void chargeDecoded(std::size_t bytes, const char* what, int index) {
  if (bytes > tDecodeBudget) {
    throw FormatError(std::string(what) + " at byte " + std::to_string(index) +
                      " would take the values decoded from this message past their budget of " +
                      std::to_string(kDecodeBudgetPerByte) + " bytes per message byte");
  }
  tDecodeBudget -= bytes;
}

template <typename Matches>
const Info* findEntry(Matches matches) {
  for (const Info& entry : Packer::_registeredPacker) {
    if (matches(entry)) {
      return &entry;
    }
  }
  return nullptr;
}

// The entry for a type. Comparing the addresses of the type names finds it at
// once when both type_infos come from this binary; std::type_index equality,
// which compares the names character by character, is the fallback for one
// that comes from another shared object.
const Info* findEntryForType(std::type_index index) {
  const Info* entry = findEntry([&](const Info& e) { return e.index.name() == index.name(); });
  return entry != nullptr ? entry : findEntry([&](const Info& e) { return e.index == index; });
}

// Whether the two bytes at index are the two-character code.
bool hasCode(const Bytearray& buffer, int index, const char* code) {
  const auto at = static_cast<std::size_t>(index);
  return buffer[at] == static_cast<unsigned char>(code[0]) &&
         buffer[at + 1] == static_cast<unsigned char>(code[1]);
}

bool hasCode(const Bytearray& buffer, int index, const Info& entry) {
  return entry.code.size() == 2 && hasCode(buffer, index, entry.code.c_str());
}

// The entry for the type code at index, which has two bytes; null if none.
const Info* findEntryForCode(const Bytearray& buffer, int index) {
  return findEntry([&](const Info& e) { return hasCode(buffer, index, e); });
}

// Checks that the value at index is packed under code: throws
// NoEncoderForType when the type code there is not registered at all, and
// FormatError when it is another type's code.
void requireCode(const Bytearray& buffer, int index, const char* code, const char* what,
                 const char* expected) {
  requireBytes(buffer, index, 2, what);
  if (hasCode(buffer, index, code)) {
    return;
  }
  if (findEntryForCode(buffer, index) == nullptr) {
    throw NoEncoderForType();
  }
  throw FormatError(std::string(what) + " at byte " + std::to_string(index) + " is not " +
                    expected);
}

// The payload of the packed int at index, which the caller has checked.
int readIntPayload(const Bytearray& buffer, int index) {
  const unsigned char* payload = buffer.data() + index + 2;
  const auto wire =
      static_cast<detail::IntWire>((uint32_t{payload[0]} << 24) | (uint32_t{payload[1]} << 16) |
                                   (uint32_t{payload[2]} << 8) | payload[3]);
  return detail::fromWire<int, detail::IntWire>(wire);
}

// A List or Dict count: a packed int like a length, but a negative count is
// an empty container.
LengthPrefix unpackCount(const Bytearray& buffer, int index, const char* what) {
  NestingGuard::requireLevels(1);
  requireCode(buffer, index, kIntCode, what, "a packed int");
  requireBytes(buffer, index, kPackedIntSize, what);
  return {std::max(readIntPayload(buffer, index), 0), index + kPackedIntSize};
}

using TypeCode = std::array<unsigned char, 2>;

// A two-character type code as the bytes to append or compare.
constexpr TypeCode codeBytes(const char* code) {
  return {static_cast<unsigned char>(code[0]), static_cast<unsigned char>(code[1])};
}

// What packing a value takes from its registry entry.
struct Encoder {
  TypeCode code;
  fEncoderInto encodeInto;
};

// The codecs that this thread used last on each of the first nesting levels:
// a container's elements are mostly of one type, and a program packs and
// unpacks the same kinds of message again and again, so most lookups end at
// one comparison, without reading the registry. Deeper levels scan it.
constexpr int kCachedLevels = 8;

struct LevelCache {
  const std::type_info* type = nullptr;  // the type last packed, and its encoder
  Encoder encoder{};
  TypeCode code{};  // the code last unpacked, and its decoder
  fDecoder decoder = nullptr;
};

thread_local LevelCache tLevelCache[kCachedLevels];

// The cache of the level that the innermost NestingGuard counts; null below
// the cached levels.
LevelCache* levelCache() {
  return tNestingDepth <= kCachedLevels ? &tLevelCache[tNestingDepth - 1] : nullptr;
}

// The decoder for the type code at index, which has two bytes, on the level
// of the innermost NestingGuard; NoEncoderForType if none.
fDecoder decoderAt(const Bytearray& buffer, int index) {
  LevelCache* cache = levelCache();
  if (cache != nullptr && cache->decoder != nullptr &&
      hasCode(buffer, index, reinterpret_cast<const char*>(cache->code.data()))) {
    return cache->decoder;
  }
  const Info* entry = findEntryForCode(buffer, index);
  if (entry == nullptr || entry->decoder == nullptr) {
    throw NoEncoderForType();
  }
  if (cache != nullptr) {
    cache->code = {buffer[static_cast<std::size_t>(index)],
                   buffer[static_cast<std::size_t>(index) + 1]};
    cache->decoder = entry->decoder;
  }
  return entry->decoder;
}

// Decodes the packed value at index, one nesting level deeper.
DecoderResult decodeValue(const Bytearray& buffer, int index) {
  NestingGuard level;
  requireBytes(buffer, index, 2, "type code");
  return decoderAt(buffer, index)(buffer, index + 2);
}

// The encoder for values of type, on the level of the innermost
// NestingGuard; NoEncoderForType if none (or if its code is not two
// characters, which no unpack could read).
Encoder encoderAt(const std::type_info& type) {
  LevelCache* cache = levelCache();
  if (cache != nullptr && cache->type == &type) {
    return cache->encoder;
  }
  const Info* entry = findEntryForType(type);
  if (entry == nullptr || entry->encodeInto == nullptr || entry->code.size() != 2) {
    throw NoEncoderForType();
  }
  const Encoder encoder{codeBytes(entry->code.data()), entry->encodeInto};
  if (cache != nullptr) {
    cache->type = &type;
    cache->encoder = encoder;
  }
  return encoder;
}

using detail::appendBytes;
using detail::appendFew;

constexpr TypeCode kIntCodeBytes = codeBytes(kIntCode);
constexpr TypeCode kStrCodeBytes = codeBytes(kStrCode);

// Makes room for extra more bytes in out, growing it at least twofold so
// that many small reservations stay linear.
void reserveFor(Bytearray& out, std::size_t extra) {
  if (out.capacity() - out.size() < extra) {
    out.reserve(std::max(out.size() + extra, 2 * out.capacity()));
  }
}

// Appends value packed, one nesting level deeper; may leave part of the
// value in out when it throws.
void appendValue(Bytearray& out, const Generic& value) {
  NestingGuard level;
  const Encoder encoder = encoderAt(value.type());
  appendFew(out, encoder.code);
  encoder.encodeInto(out, value);
}

void appendStrPayload(Bytearray& out, const Str& text) {
  reserveFor(out, kPackedIntSize + text.size());
  packLengthPrefix(out, text.size(), "string length");
  appendBytes(out, text.data(), text.size());
}

char shown(unsigned char byte) {
  return std::isprint(byte) != 0 ? static_cast<char>(byte) : '.';
}

}  // namespace

namespace detail {

void throwShortOfBytes(const Bytearray& buffer, int index, std::size_t count, const char* what) {
  const bool inside = index >= 0 && static_cast<std::size_t>(index) <= buffer.size();
  const std::size_t left = inside ? buffer.size() - static_cast<std::size_t>(index) : 0;
  throw FormatError(std::string(what) + " at byte " + std::to_string(index) + " needs " +
                    std::to_string(count) + " bytes, " + std::to_string(left) + " left");
}

// Makes the Generic that reads a container's element in place.
struct GenericView {
  static Generic of(const std::any& held) { return Generic(Generic::ViewOf{}, held); }
};

}  // namespace detail

namespace {

// Appends the value that held holds, packed, without copying it.
void appendHeld(Bytearray& out, const std::any& held) {
  appendValue(out, detail::GenericView::of(held));
}

}  // namespace

LengthPrefix unpackLengthPrefix(const Bytearray& buffer, int index, const char* what) {
  NestingGuard::requireLevels(1);
  requireCode(buffer, index, kIntCode, what, "a packed int");
  requireBytes(buffer, index, kPackedIntSize, what);
  const int length = readIntPayload(buffer, index);
  if (length < 0) {
    throw FormatError(std::string(what) + " at byte " + std::to_string(index) + " is negative (" +
                      std::to_string(length) + ")");
  }
  return {length, index + kPackedIntSize};
}

void packLengthPrefix(Bytearray& out, std::size_t size, const char* what) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw FormatError(std::string(what) + " " + std::to_string(size) + " exceeds " +
                      std::to_string(std::numeric_limits<int>::max()));
  }
  NestingGuard::requireLevels(1);
  appendFew(out, kIntCodeBytes);
  detail::appendScalar<int, detail::IntWire>(out, static_cast<int>(size));
}

Bytearray Packer::pack(const Generic& value) {
  Bytearray out;
  out.reserve(kInitialPackCapacity);
  packInto(out, value);
  return out;
}

void Packer::packInto(Bytearray& out, const Generic& value) {
  const std::size_t start = out.size();
  try {
    appendValue(out, value);
  } catch (...) {
    out.resize(start);  // a value that cannot be packed leaves out as it was
    throw;
  }
}

void Packer::packHeldInto(Bytearray& out, const std::any& held) {
  appendHeld(out, held);
}

DecoderResult Packer::unpack(const Bytearray& buffer, int index) {
  if (tNestingDepth == 0) {
    tDecodeBudget = kDecodeBudgetPerByte * buffer.size() + kDecodeBudgetFloor;
  }
  return decodeValue(buffer, index);
}

bool Packer::autoRegisterPackable(std::type_index index, std::string name, std::string code,
                                  fEncoder encoder, fDecoder decoder, fEncoderInto encodeInto) {
  _registeredPacker.push_back(
      Info{index, std::move(name), std::move(code), encoder, decoder, encodeInto});
  return true;
}

Info Packer::getEncoderForIndex(std::type_index index) {
  const Info* entry = findEntryForType(index);
  return entry != nullptr ? *entry : None;
}

Info Packer::getEncoderForName(std::string name) {
  const Info* entry = findEntry([&](const Info& e) { return e.name == name; });
  return entry != nullptr ? *entry : None;
}

Info Packer::getEncoderForCode(std::string code) {
  const Info* entry = findEntry([&](const Info& e) { return e.code == code; });
  return entry != nullptr ? *entry : None;
}

void PackTraits<Str>::encodeInto(Bytearray& out, const Generic& value) {
  appendStrPayload(out, value.value<Str>());
}

DecoderResult PackTraits<Str>::decode(const Bytearray& buffer, int index) {
  const auto [length, start] = unpackLengthPrefix(buffer, index, "string length");
  requireBytes(buffer, start, static_cast<std::size_t>(length), "string bytes");
  chargeDecoded(strCost(static_cast<std::size_t>(length)), "string", index);
  Str text(reinterpret_cast<const char*>(buffer.data()) + start, static_cast<std::size_t>(length));
  return {start + length, Generic(std::move(text))};
}

void PackTraits<List>::encodeInto(Bytearray& out, const Generic& value) {
  const List& list = value.value<List>();
  // Room for a List of ints; larger elements grow out as usual.
  reserveFor(out, kPackedIntSize * (1 + list.size()));
  packLengthPrefix(out, list.size(), "list count");
  for (const std::any& element : list) {
    appendHeld(out, element);
  }
}

DecoderResult PackTraits<List>::decode(const Bytearray& buffer, int index) {
  auto [count, next] = unpackCount(buffer, index, "list count");
  const auto elements = static_cast<std::size_t>(count);
  requireBytes(buffer, next, elements * kSmallestPackedValue, "list elements");
  const std::size_t slots = elements > 0 ? blockCost(elements * sizeof(std::any)) : 0;
  chargeDecoded(blockCost(sizeof(List)) + slots, "list", index);
  List list;
  list.reserve(elements);
  for (std::size_t n = 0; n < elements; ++n) {
    auto [after, element] = decodeValue(buffer, next);
    list.push_back(std::move(element.get()));
    next = after;
  }
  return {next, Generic(std::move(list))};
}

void PackTraits<Dict>::encodeInto(Bytearray& out, const Generic& value) {
  const Dict& dict = value.value<Dict>();
  packLengthPrefix(out, dict.size(), "dict count");
  for (const auto& [key, element] : dict) {
    NestingGuard::requireLevels(2);  // the key and its length prefix
    appendFew(out, kStrCodeBytes);
    appendStrPayload(out, key);
    appendHeld(out, element);
  }
}

DecoderResult PackTraits<Dict>::decode(const Bytearray& buffer, int index) {
  auto [count, next] = unpackCount(buffer, index, "dict count");
  const auto entries = static_cast<std::size_t>(count);
  requireBytes(buffer, next, entries * kSmallestDictEntry, "dict entries");
  chargeDecoded(blockCost(sizeof(Dict)) + entries * blockCost(kDictNodeSize), "dict", index);
  Dict dict;
  for (std::size_t n = 0; n < entries; ++n) {
    NestingGuard::requireLevels(2);  // the key and its length prefix
    requireCode(buffer, next, kStrCode, "dict key", "a packed string");
    const auto [length, start] = unpackLengthPrefix(buffer, next + 2, "string length");
    requireBytes(buffer, start, static_cast<std::size_t>(length), "string bytes");
    const auto keyLength = static_cast<std::size_t>(length);
    chargeDecoded(strCost(keyLength) - strCost(0), "dict key", next);  // its chars, if apart
    auto [afterValue, element] = decodeValue(buffer, start + length);
    // Keys arrive in ascending order from every encoder, so the end is the
    // right place for each new one; the first of repeated keys stays.
    dict.emplace_hint(
        dict.end(), std::piecewise_construct,
        std::forward_as_tuple(reinterpret_cast<const char*>(buffer.data()) + start, keyLength),
        std::forward_as_tuple(std::move(element.get())));
    next = afterValue;
  }
  return {next, Generic(std::move(dict))};
}

std::ostream& printCompact(std::ostream& os, const unsigned char* data, std::size_t size) {
  os << '[';
  for (std::size_t i = 0; i < size; ++i) {
    os << shown(data[i]);
  }
  return os << ']';
}

std::ostream& printHexDump(std::ostream& os, const unsigned char* data, std::size_t size) {
  if (size == 0) {
    return os;
  }
  const std::ios::fmtflags flags = os.flags();
  const char fill = os.fill();
  const std::streamsize width = os.width();
  const std::size_t perLine = width > 0 ? static_cast<std::size_t>(width) : kDefaultDumpWidth;
  std::string line;
  line.reserve(perLine);
  os << std::hex << std::setfill('0');
  for (std::size_t i = 0; i < size; ++i) {
    os << std::setw(2) << static_cast<unsigned int>(data[i]) << ' ';
    line.push_back(shown(data[i]));
    if (line.size() == perLine) {
      os << " | " << line << '\n';
      line.clear();
    }
  }
  if (!line.empty()) {
    for (std::size_t missing = line.size(); missing < perLine; ++missing) {
      os << "   ";
    }
    os << " | " << line << '\n';
  }
  os.width(width);
  os.fill(fill);
  os.flags(flags);
  return os;
}

std::ostream& prettyPrintArray(std::ostream& os, const Bytearray& _data) {
  return printHexDump(os, _data.data(), _data.size());
}

std::ostream& operator<<(std::ostream& os, const Bytearray& b) {
  if ((os.flags() & std::ios::hex) != 0) {
    return prettyPrintArray(os, b);
  }
  return printCompact(os, b.data(), b.size());
}

}  // namespace encoding
