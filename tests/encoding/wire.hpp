#pragma once

#include <cctype>
#include <cstddef>
#include <sstream>
#include <string>
#include <string_view>

#include "encoding/pack.hpp"

namespace encoding::test {

// Bytes written as space-separated tokens: a token that starts with '!' is a
// type code and one that starts with '\'' is text (both taken character by
// character, the quote dropped); any other token is hex digits, two per byte.
// wire("!s !i 00000003 'abc") is the packed Str "abc".
inline Bytearray wire(std::string_view tokens) {
  Bytearray out;
  std::istringstream in{std::string(tokens)};
  std::string token;
  while (in >> token) {
    if (token[0] == '!') {
      out.insert(out.end(), token.begin(), token.end());
    } else if (token[0] == '\'') {
      out.insert(out.end(), token.begin() + 1, token.end());
    } else {
      for (std::size_t i = 0; i + 1 < token.size(); i += 2) {
        out.push_back(static_cast<unsigned char>(std::stoi(token.substr(i, 2), nullptr, 16)));
      }
    }
  }
  return out;
}

// The packed bytes of a decoded value, for comparing decoded trees.
inline Bytearray repack(const Bytearray& bytes, int index = 0) {
  return Packer::pack(std::get<1>(Packer::unpack(bytes, index)));
}

}  // namespace encoding::test
