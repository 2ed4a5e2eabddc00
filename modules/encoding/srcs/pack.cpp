#include "encoding/pack.hpp"

#include <algorithm>
#include <any>
#include <cctype>
#include <cstdint>
#include <iomanip>
#include <limits>
#include <string>
#include <utility>

#include "encoding/traits.hpp"

namespace encoding {

namespace {

// Smallest packed value: a type code and a one-byte payload.
constexpr std::size_t kSmallestPackedValue = 3;
// Smallest Dict entry: a packed empty Str key and the smallest value.
constexpr std::size_t kSmallestDictEntry = 8 + kSmallestPackedValue;
// Bytes per line of a hex dump on a stream whose width is not positive.
constexpr std::size_t kDefaultDumpWidth = 16;

thread_local int tNestingDepth = 0;
// Elements that decoded Lists may still reserve room for ahead during the
// outermost unpack on this thread. Every List's count is checked against the
// bytes left, but nested Lists could all claim the same bytes; sharing one
// budget of what the whole buffer can hold bounds the reservations together
// and never limits a well-formed value.
thread_local std::size_t tReservableElements = 0;

// Counts one level of pack or unpack on this thread for as long as it lives.
class NestingGuard {
 public:
  NestingGuard() {
    if (tNestingDepth >= kMaxNestingDepth) {
      throw FormatError("value nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    }
    ++tNestingDepth;
  }
  ~NestingGuard() { --tNestingDepth; }
  NestingGuard(const NestingGuard&) = delete;
  NestingGuard& operator=(const NestingGuard&) = delete;
};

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

Info entryOrNone(const Info* entry) {
  return entry != nullptr ? *entry : None;
}

bool hasCode(const Bytearray& buffer, int index, const char* code) {
  return buffer[index] == static_cast<unsigned char>(code[0]) &&
         buffer[index + 1] == static_cast<unsigned char>(code[1]);
}

char shown(unsigned char byte) {
  return std::isprint(byte) != 0 ? static_cast<char>(byte) : '.';
}

}  // namespace

void requireBytes(const Bytearray& buffer, int index, std::size_t count, const char* what) {
  const bool inside = index >= 0 && static_cast<std::size_t>(index) <= buffer.size();
  const std::size_t left = inside ? buffer.size() - static_cast<std::size_t>(index) : 0;
  const bool fitsPositions = static_cast<uint64_t>(index) + count <=
                             static_cast<uint64_t>(std::numeric_limits<int>::max());
  if (!inside || left < count || !fitsPositions) {
    throw FormatError(std::string(what) + " at byte " + std::to_string(index) + " needs " +
                      std::to_string(count) + " bytes, " + std::to_string(left) + " left");
  }
}

std::tuple<int, int> unpackLengthPrefix(const Bytearray& buffer, int index, const char* what) {
  requireBytes(buffer, index, 6, what);
  if (!hasCode(buffer, index, "!i")) {
    throw FormatError(std::string(what) + " at byte " + std::to_string(index) +
                      " is not a packed int");
  }
  const auto [next, value] = Packer::unpack(buffer, index);
  const int length = value.value<int>();
  if (length < 0) {
    throw FormatError(std::string(what) + " at byte " + std::to_string(index) + " is negative (" +
                      std::to_string(length) + ")");
  }
  return {length, next};
}

void packLengthPrefix(Bytearray& out, std::size_t size, const char* what) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw FormatError(std::string(what) + " " + std::to_string(size) + " exceeds " +
                      std::to_string(std::numeric_limits<int>::max()));
  }
  Packer::packInto(out, static_cast<int>(size));
}

namespace {

// The registry entry that encodes values of type; NoEncoderForType if none.
const Info& encoderForType(const std::type_info& type) {
  const Info* entry = findEntryForType(type);
  if (entry == nullptr || entry->encoder == nullptr) {
    throw NoEncoderForType();
  }
  return *entry;
}

void appendCode(Bytearray& out, const std::string& code) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(code.data());
  out.insert(out.end(), bytes, bytes + code.size());
}

// Appends the code of entry and the payload that its encoder returns.
void appendEncoded(Bytearray& out, const Info& entry, const Generic& value) {
  const Bytearray payload = entry.encoder(value);
  if (out.empty()) {
    out.reserve(entry.code.size() + payload.size());
  }
  appendCode(out, entry.code);
  out.insert(out.end(), payload.begin(), payload.end());
}

// The packed forms of Str, List, Dict and int are appended to out in place,
// from the value itself: neither the value nor its payload is copied (int
// because it is the prefix of every Str, List and Dict). Every other type
// goes through its codec, which needs the value in a Generic (a container
// element is copied into one: a scalar, or an application type such as an
// image header).
void appendStrPayload(Bytearray& out, const Str& text) {
  packLengthPrefix(out, text.size(), "string length");
  out.insert(out.end(), text.begin(), text.end());
}

void appendListPayload(Bytearray& out, const List& list);
void appendDictPayload(Bytearray& out, const Dict& dict);

// Appends the value that held holds, one nesting level deeper; generic, if
// not null, is a Generic that holds the same value.
void appendHeld(Bytearray& out, const std::any& held, const Generic* generic) {
  NestingGuard level;
  const Info& entry = encoderForType(held.type());
  if (entry.encoder == &PackTraits<Str>::encode) {
    const Str& text = *std::any_cast<Str>(&held);
    if (out.empty()) {
      out.reserve(entry.code.size() + 6 + text.size());
    }
    appendCode(out, entry.code);
    appendStrPayload(out, text);
  } else if (entry.encoder == &PackTraits<List>::encode) {
    const List& list = *std::any_cast<List>(&held);
    if (out.empty()) {
      out.reserve(entry.code.size() + 6 + 6 * list.size());  // exact for a List of ints
    }
    appendCode(out, entry.code);
    appendListPayload(out, list);
  } else if (entry.encoder == &PackTraits<Dict>::encode) {
    appendCode(out, entry.code);
    appendDictPayload(out, *std::any_cast<Dict>(&held));
  } else if (entry.encoder == &PackTraits<int>::encode) {
    appendCode(out, entry.code);
    detail::appendScalar<int, detail::IntWire>(out, *std::any_cast<int>(&held));
  } else if (generic != nullptr) {
    appendEncoded(out, entry, *generic);
  } else {
    appendEncoded(out, entry, held);
  }
}

// A Dict key, one level below its Dict like any element.
void appendKey(Bytearray& out, const Str& key) {
  NestingGuard level;
  appendCode(out, PackTraits<Str>::code());
  appendStrPayload(out, key);
}

void appendListPayload(Bytearray& out, const List& list) {
  packLengthPrefix(out, list.size(), "list count");
  for (const std::any& element : list) {
    appendHeld(out, element, nullptr);
  }
}

void appendDictPayload(Bytearray& out, const Dict& dict) {
  packLengthPrefix(out, dict.size(), "dict count");
  for (const auto& [key, element] : dict) {
    appendKey(out, key);
    appendHeld(out, element, nullptr);
  }
}

}  // namespace

Bytearray Packer::pack(const Generic& value) {
  Bytearray out;
  packInto(out, value);
  return out;
}

void Packer::packInto(Bytearray& out, const Generic& value) {
  const std::size_t start = out.size();
  try {
    appendHeld(out, value.get(), &value);
  } catch (...) {
    out.resize(start);  // a value that cannot be packed leaves out as it was
    throw;
  }
}

DecoderResult Packer::unpack(const Bytearray& buffer, int index) {
  NestingGuard level;
  if (tNestingDepth == 1) {
    tReservableElements = buffer.size() / kSmallestPackedValue;
  }
  requireBytes(buffer, index, 2, "type code");
  const Info* entry = findEntry(
      [&](const Info& e) { return e.code.size() == 2 && hasCode(buffer, index, e.code.c_str()); });
  if (entry == nullptr || entry->decoder == nullptr) {
    throw NoEncoderForType();
  }
  return entry->decoder(buffer, index + 2);
}

bool Packer::autoRegisterPackable(std::type_index index, std::string name, std::string code,
                                  fEncoder encoder, fDecoder decoder) {
  _registeredPacker.push_back(Info{index, std::move(name), std::move(code), encoder, decoder});
  return true;
}

Info Packer::getEncoderForIndex(std::type_index index) {
  return entryOrNone(findEntryForType(index));
}

Info Packer::getEncoderForName(std::string name) {
  return entryOrNone(findEntry([&](const Info& e) { return e.name == name; }));
}

Info Packer::getEncoderForCode(std::string code) {
  return entryOrNone(findEntry([&](const Info& e) { return e.code == code; }));
}

Bytearray PackTraits<Str>::encode(const Generic& value) {
  const Str& text = value.value<Str>();
  Bytearray out;
  out.reserve(6 + text.size());
  appendStrPayload(out, text);
  return out;
}

DecoderResult PackTraits<Str>::decode(const Bytearray& buffer, int index) {
  const auto [length, start] = unpackLengthPrefix(buffer, index, "string length");
  requireBytes(buffer, start, static_cast<std::size_t>(length), "string bytes");
  Str text(buffer.begin() + start, buffer.begin() + start + length);
  return {start + length, Generic(std::move(text))};
}

Bytearray PackTraits<List>::encode(const Generic& value) {
  Bytearray out;
  appendListPayload(out, value.value<List>());
  return out;
}

DecoderResult PackTraits<List>::decode(const Bytearray& buffer, int index) {
  auto [count, next] = unpackLengthPrefix(buffer, index, "list count");
  requireBytes(buffer, next, static_cast<std::size_t>(count) * kSmallestPackedValue,
               "list elements");
  List list;
  const std::size_t reserved = std::min(static_cast<std::size_t>(count), tReservableElements);
  tReservableElements -= reserved;
  list.reserve(reserved);
  for (int n = 0; n < count; ++n) {
    auto [after, element] = Packer::unpack(buffer, next);
    list.push_back(std::move(element.get()));
    next = after;
  }
  return {next, Generic(std::move(list))};
}

Bytearray PackTraits<Dict>::encode(const Generic& value) {
  Bytearray out;
  appendDictPayload(out, value.value<Dict>());
  return out;
}

DecoderResult PackTraits<Dict>::decode(const Bytearray& buffer, int index) {
  auto [count, next] = unpackLengthPrefix(buffer, index, "dict count");
  requireBytes(buffer, next, static_cast<std::size_t>(count) * kSmallestDictEntry, "dict entries");
  Dict dict;
  for (int n = 0; n < count; ++n) {
    requireBytes(buffer, next, 2, "dict key");
    if (!hasCode(buffer, next, "!s")) {
      throw FormatError("dict key at byte " + std::to_string(next) + " is not a packed string");
    }
    auto [afterKey, key] = Packer::unpack(buffer, next);
    auto [afterValue, element] = Packer::unpack(buffer, afterKey);
    dict.emplace(std::move(key.value<Str>()), std::move(element.get()));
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
