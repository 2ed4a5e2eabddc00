// Packs the frame size message with the installed libraries and checks its
// framed payload length.
#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "networking/Buffer.hpp"

int main() {
  const encoding::List size{480, 640, 3};
  const networking::Buffer message(encoding::Packer::pack(size));
  return message.length() == 26 ? 0 : 1;
}
