/*
 * Bounds what one decode may produce: nesting depth, container elements, string bytes and total
 * bytes. A DecodeScope owns a DecodeBudget and publishes it through a thread-local pointer, which
 * budgetInForce returns. When scopes nest on a thread, the outermost one's budget stays in force.
 */
#include "encoding/limits.hpp"

#include <string>

#include "encoding/exception.hpp"

namespace encoding {

namespace {

thread_local detail::DecodeBudget* tBudgetInForce = nullptr;

// Whether own bytes and count of each bytes fit in left, without overflow.
bool fits(std::size_t left, std::size_t count, std::size_t each, std::size_t own) {
  // Dividing avoids a wrapping count * each, and own <= left has to be tested first or left - own
  // could wrap. With left 100, own 24 and each 16, up to 4 elements fit (76 / 16), taking 88
  // bytes.
  return own <= left && (each == 0 || count <= (left - own) / each);
}

[[noreturn]] void throwBeyond(const char* what, int index, std::size_t limit, const char* unit) {
  throw FormatError(std::string(what) + " at byte " + std::to_string(index) +
                    " would take the values decoded from this message past their limit of " +
                    std::to_string(limit) + " " + unit);
}

}  // namespace

namespace detail {

void throwTooDeep(int limit) {
  throw FormatError("value nested deeper than " + std::to_string(limit) + " levels");
}

// The counters run down from the limits; _limits keeps the full figures for the error messages.
DecodeBudget::DecodeBudget(const DecodeLimits& limits)
    : nesting{0, limits.depth},
      _limits(limits),
      _elementsLeft(limits.elements),
      _stringBytesLeft(limits.stringBytes),
      _bytesLeft(limits.totalBytes) {}

void DecodeBudget::chargeContainer(std::size_t count, std::size_t elementSize, std::size_t ownSize,
                                   const char* what, int index) {
  if (count > _elementsLeft) {
    throwBeyond(what, index, _limits.elements, "elements");
  }
  if (!fits(_bytesLeft, count, elementSize, ownSize)) {
    throwBeyond(what, index, _limits.totalBytes, "bytes");
  }
  // Both checks precede both subtractions, so a refused charge leaves the budget unchanged and
  // neither counter wraps.
  _elementsLeft -= count;
  _bytesLeft -= ownSize + count * elementSize;
}

void DecodeBudget::chargeString(std::size_t length, std::size_t ownSize, const char* what,
                                int index) {
  if (length > _stringBytesLeft) {
    throwBeyond(what, index, _limits.stringBytes, "string bytes");
  }
  if (!fits(_bytesLeft, length, 1, ownSize)) {
    throwBeyond(what, index, _limits.totalBytes, "bytes");
  }
  _stringBytesLeft -= length;
  _bytesLeft -= ownSize + length;
}

DecodeBudget* budgetInForce() {
  return tBudgetInForce;
}

}  // namespace detail

DecodeScope::DecodeScope(std::size_t bufferSize)
    : DecodeScope(DecodeLimits::forBuffer(bufferSize)) {}

DecodeScope::DecodeScope(const DecodeLimits& limits)
    : _budget(limits), _inForce(tBudgetInForce == nullptr) {
  if (_inForce) {
    tBudgetInForce = &_budget;
  }
}

DecodeScope::~DecodeScope() {
  // An inner scope leaves the pointer alone, or the rest of the outer decode would lose its
  // budget.
  if (_inForce) {
    tBudgetInForce = nullptr;
  }
}

}  // namespace encoding
