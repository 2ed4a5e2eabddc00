/*
 * Keeps the table of codecs and searches it by type, name or type code. Registration appends, and
 * a scan runs from the front, so the earliest of several matching entries wins. findDecoder and
 * findEncoder do the lookups that the per-level cache cannot answer: they note the result in the
 * cache, or throw NoEncoderForType. The public getters return a copy of the entry, or None.
 */
#include "registry.hpp"

#include <string>
#include <typeindex>
#include <utility>

namespace encoding {

namespace {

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

bool hasTwoCharacterCode(const Info& entry) {
  return entry.code.size() == 2;
}

}  // namespace

namespace detail {

const Info* findEntryForCode(const Bytearray& buffer, int index) {
  return findEntry([&](const Info& e) {
    // The length test must come first, because codeBytes reads two characters; entries with codes
    // of other lengths are passed over.
    return hasTwoCharacterCode(e) && hasCode(buffer, index, codeBytes(e.code.c_str()));
  });
}

fDecoder findDecoder(const Bytearray& buffer, int index, LevelCache* cache) {
  const Info* entry = findEntryForCode(buffer, index);
  if (entry == nullptr || entry->decoder == nullptr) {
    throw NoEncoderForType();
  }
  // Code and decoder change together, since decoderFor returns the cached decoder whenever the
  // code matches. A failed lookup has thrown by now and leaves the cache as it was.
  if (cache != nullptr) {
    cache->code = codeBytes(entry->code.c_str());
    cache->decoder = entry->decoder;
  }
  return entry->decoder;
}

Encoder findEncoder(const std::type_info& type, LevelCache* cache) {
  const Info* entry = findEntryForType(type);
  if (entry == nullptr || entry->encodeInto == nullptr || !hasTwoCharacterCode(*entry)) {
    throw NoEncoderForType();
  }
  const Encoder encoder{codeBytes(entry->code.c_str()), entry->encodeInto};
  if (cache != nullptr) {
    // Keeping the address is sound because a type_info lives until the program ends. encoderFor
    // compares addresses only, so an equal type with a different type_info object lands here again
    // and replaces the cached one.
    cache->type = &type;
    cache->encoder = encoder;
  }
  return encoder;
}

}  // namespace detail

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
  // Compares whole strings, so unlike findEntryForCode it also finds codes that are not two
  // characters long.
  const Info* entry = findEntry([&](const Info& e) { return e.code == code; });
  return entry != nullptr ? *entry : None;
}

}  // namespace encoding
