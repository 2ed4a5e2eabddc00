/*
 * Carries a frame's size, origin and sequence number in NATS message headers. writeHeaders stores
 * the numbers as decimal text, and readHeaders accepts a message only if every header is present
 * and in range, so callers get complete headers or none. newOriginId makes the id that tells one
 * publisher object from another.
 */
#include "relay/FrameHeaders.hpp"

#include <nats/nats.h>

#include <algorithm>
#include <cctype>
#include <random>

namespace relay {

namespace {

// The header key as a number from 1 to highest; none otherwise.
std::optional<std::uint64_t> numberHeader(natsMsg* message, const char* key,
                                          std::uint64_t highest) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(message, key, &value) != NATS_OK || value == nullptr) {
    return std::nullopt;
  }
  const std::string text(value);
  // Digits only, so signs and spaces are refused; 20 is the length of the largest 64-bit number.
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c)) != 0;
      })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  for (const char digit : text) {
    const auto next = number * 10 + static_cast<std::uint64_t>(digit - '0');
    // Undoing the step shows a wrap: 18446744073709551616 becomes 0 at its last digit, and 0 / 10
    // isn't the number before it.
    if (next / 10 != number) {
      return std::nullopt;  // beyond 64 bits
    }
    number = next;
  }
  if (number < 1 || number > highest) {
    return std::nullopt;
  }
  return number;
}

bool isOriginId(const std::string& text) {
  return text.size() == kOriginIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c)) != 0;
         });
}

}  // namespace

std::string newOriginId() {
  std::random_device device;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string id(kOriginIdLength, '0');
  std::generate(id.begin(), id.end(), [&] { return "0123456789abcdef"[digit(device)]; });
  return id;
}

bool writeHeaders(natsMsg* message, const FrameHeaders& headers) {
  // Stops at the first failure and may leave some headers set, so the caller must discard the
  // message on false.
  return natsMsgHeader_Set(message, kRowsHeader, std::to_string(headers.rows).c_str()) == NATS_OK &&
         natsMsgHeader_Set(message, kColumnsHeader, std::to_string(headers.columns).c_str()) ==
             NATS_OK &&
         natsMsgHeader_Set(message, kChannelsHeader, std::to_string(headers.channels).c_str()) ==
             NATS_OK &&
         natsMsgHeader_Set(message, kOriginHeader, headers.origin.c_str()) == NATS_OK &&
         natsMsgHeader_Set(message, kSequenceHeader, std::to_string(headers.sequence).c_str()) ==
             NATS_OK;
}

std::optional<FrameHeaders> readHeaders(natsMsg* message) {
  const auto rows = numberHeader(message, kRowsHeader, kMaxSide);
  const auto columns = numberHeader(message, kColumnsHeader, kMaxSide);
  const auto channels = numberHeader(message, kChannelsHeader, kMaxChannels);
  // 0 is refused here as well, so a publisher has to number its frames from 1.
  const auto sequence = numberHeader(message, kSequenceHeader, UINT64_MAX);
  const char* origin = nullptr;
  if (!rows || !columns || !channels || !sequence ||
      natsMsgHeader_Get(message, kOriginHeader, &origin) != NATS_OK || origin == nullptr ||
      !isOriginId(origin)) {
    return std::nullopt;
  }
  // The sizes were capped at kMaxSide and kMaxChannels above, before they narrow to int.
  return FrameHeaders{static_cast<int>(*rows), static_cast<int>(*columns),
                      static_cast<int>(*channels), origin, *sequence};
}

}  // namespace relay
