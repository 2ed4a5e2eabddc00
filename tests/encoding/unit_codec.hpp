#pragma once

#include <string>

#include "encoding/pack.hpp"

namespace encoding::test {

// A value without content, such as an application's flag or unit type: its
// packed form is its type code alone.
struct Unit {};

}  // namespace encoding::test

// Unit, under "UN": an empty payload. The codec has only encode, as an
// application codec written without encodeInto does.
template <>
class encoding::PackTraits<encoding::test::Unit>
    : public encoding::RegisteredInFactory<encoding::test::Unit> {
 public:
  static std::string code() { return "UN"; }
  static Bytearray encode(const Generic& /*value*/) { return {}; }
  static DecoderResult decode(const Bytearray& /*buffer*/, int index) {
    return {index, Generic(test::Unit{})};
  }

 private:
  static void fake() { (void)s_bRegistered; }
};
