#pragma once

#include <cstddef>
#include <limits>

namespace encoding {

// Deepest nesting of pack or unpack calls (containers, their prefixes and
// elements) accepted; deeper values are rejected with FormatError instead of
// exhausting the stack. Packing counts the levels on each thread, decoding
// under each DecodeScope, where it is the default of DecodeLimits::depth.
inline constexpr int kMaxNestingDepth = 1024;

// What the values decoded from a buffer of N bytes may take by default
// (DecodeLimits::totalBytes): kDecodeBudgetPerByte * N + kDecodeBudgetFloor
// bytes. A packed value of 8 bytes, an empty Dict in a List, holds 64 bytes
// once decoded (its slot and the Dict), so counts checked against the bytes
// alone would let a message claim 8 times its size.
inline constexpr std::size_t kDecodeBudgetPerByte = 4;
inline constexpr std::size_t kDecodeBudgetFloor = std::size_t{1} << 20;

// A DecodeLimits count that bounds nothing beyond the bytes there are.
inline constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

// What the values decoded under one DecodeScope may take together. The value
// that would go beyond a limit is rejected with FormatError naming it and its
// byte position, before its memory is taken.
struct DecodeLimits {
  // Nesting levels, counted as kMaxNestingDepth counts them.
  int depth = kMaxNestingDepth;
  // List elements and Dict entries.
  std::size_t elements = kUnbounded;
  // Characters of Strs and Dict keys.
  std::size_t stringBytes = kUnbounded;
  // Bytes that the values hold: each Str, List and Dict its own size, and
  // sizeof(std::any) per List element, sizeof(Dict::value_type) per Dict
  // entry, one per character of a Str or Dict key. By default the floor
  // alone; forBuffer adds what a buffer's size allows.
  std::size_t totalBytes = kDecodeBudgetFloor;

  // The limits that Packer::unpack applies to a buffer of size bytes: the
  // defaults, with kDecodeBudgetPerByte * size + kDecodeBudgetFloor bytes.
  static constexpr DecodeLimits forBuffer(std::size_t size) {
    DecodeLimits limits;
    limits.totalBytes = kDecodeBudgetPerByte * size + kDecodeBudgetFloor;
    return limits;
  }
};

namespace detail {

[[noreturn]] void throwTooDeep(int limit);

// Levels of nested pack or unpack calls, and how many may nest.
struct Nesting {
  int depth;
  int limit;

  // Throws FormatError unless levels more levels fit below the current one:
  // a length prefix is one level below its value, and a Dict key's prefix
  // two below its Dict, as if each were packed or unpacked on its own.
  void requireLevels(int levels) const {
    if (levels > limit - depth) {
      throwTooDeep(limit);
    }
  }
};

// Counts one level of a Nesting for as long as it lives.
class NestingLevel {
 public:
  explicit NestingLevel(Nesting& nesting) : _nesting(nesting) {
    nesting.requireLevels(1);
    ++nesting.depth;
  }
  ~NestingLevel() { --_nesting.depth; }
  NestingLevel(const NestingLevel&) = delete;
  NestingLevel& operator=(const NestingLevel&) = delete;

 private:
  Nesting& _nesting;
};

// What the values decoded under one DecodeScope may still take. Each charge
// throws FormatError naming what is decoded at index when it does not fit,
// and takes nothing then.
class DecodeBudget {
 public:
  explicit DecodeBudget(const DecodeLimits& limits);

  // A container of count elements (or entries) of elementSize bytes each,
  // and its own ownSize bytes.
  void chargeContainer(std::size_t count, std::size_t elementSize, std::size_t ownSize,
                       const char* what, int index);
  // A string of length characters, and ownSize bytes of its own.
  void chargeString(std::size_t length, std::size_t ownSize, const char* what, int index);

  // The envelope has taken the level of a value and calls its decoder.
  void enterValue() { _enteredDepth = nesting.depth; }
  // Whether the envelope took the level of the value that a codec's decode
  // is called for; false when the decode was called directly, which then
  // takes the level itself. Asked once per decode.
  bool takeEnteredLevel() {
    const bool taken = _enteredDepth == nesting.depth;
    _enteredDepth = kNoLevel;
    return taken;
  }

  Nesting nesting;

 private:
  static constexpr int kNoLevel = -1;

  int _enteredDepth = kNoLevel;
  DecodeLimits _limits;
  std::size_t _elementsLeft;
  std::size_t _stringBytesLeft;
  std::size_t _bytesLeft;
};

}  // namespace detail

// Puts limits in force for what is decoded on this thread while it lives,
// unless a scope is in force already: it then joins that one, whose limits
// and charges go on applying. Packer::unpack opens one for the buffer it
// reads, and so do the built-in codecs' decode functions when called on
// their own; open one around several unpacks to bound them together, or to
// decode under other limits. It belongs to the thread that opens it.
class DecodeScope {
 public:
  // The limits of DecodeLimits::forBuffer(bufferSize).
  explicit DecodeScope(std::size_t bufferSize);
  explicit DecodeScope(const DecodeLimits& limits);
  ~DecodeScope();
  DecodeScope(const DecodeScope&) = delete;
  DecodeScope& operator=(const DecodeScope&) = delete;

 private:
  detail::DecodeBudget _budget;
  bool _inForce;
};

namespace detail {

// The budget of the DecodeScope in force on this thread; null when none is.
DecodeBudget* budgetInForce();

}  // namespace detail

}  // namespace encoding
