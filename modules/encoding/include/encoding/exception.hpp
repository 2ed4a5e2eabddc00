#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace encoding {

// Thrown when no codec is registered for a value's type or a type code.
class NoEncoderForType : public std::exception {
 public:
  const char* what() const noexcept override { return "no codec registered for this type"; }
};

// Thrown for bytes that are not a well-formed packed value, and for values
// that the format cannot express. The message names the fault and its byte
// position.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace encoding
