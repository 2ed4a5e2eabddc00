// Pack and unpack throughput of the encoding module, next to msgpack-c on the
// same data: the frame size message, a List of 100,000 ints, a Str of 1 MiB
// and a Dict of 10,000 int entries. msgpack-c packs both from the typed
// containers (MsgpackPack) and from a msgpack::object tree (MsgpackPackObject,
// its dynamic path, like a tree of std::any); it unpacks to an object tree and
// converts that to the typed container (MsgpackUnpack). items_per_second
// counts values (ints, entries, or the one string); bytes_per_second counts
// packed bytes.
#include <benchmark/benchmark.h>

#include <any>
#include <cstdint>
#include <map>
#include <msgpack.hpp>
#include <string>
#include <vector>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"

namespace {

using encoding::Bytearray;
using encoding::Dict;
using encoding::Generic;
using encoding::List;
using encoding::Packer;
using encoding::Str;

// Values spread over the whole int range, so that neither format gets only
// its shortest encodings.
int spread(int i) {
  return static_cast<int>(static_cast<uint32_t>(i) * 2654435761U);
}

std::string key(int i) {
  return "key" + std::to_string(100000 + i);
}

struct FrameSize {
  static constexpr int64_t kItems = 3;
  static Generic ours() { return List{std::any(480), std::any(640), std::any(3)}; }
  static std::vector<int> theirs() { return {480, 640, 3}; }
};

struct IntList {
  static constexpr int64_t kItems = 100000;
  static Generic ours() {
    List list;
    for (int i = 0; i < kItems; ++i) {
      list.emplace_back(spread(i));
    }
    return list;
  }
  static std::vector<int> theirs() {
    std::vector<int> list;
    for (int i = 0; i < kItems; ++i) {
      list.push_back(spread(i));
    }
    return list;
  }
};

struct MebibyteStr {
  static constexpr int64_t kItems = 1;
  static std::string text() {
    std::string text(1 << 20, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
      text[i] = static_cast<char>(i * 31);
    }
    return text;
  }
  static Generic ours() { return Str(text()); }
  static std::string theirs() { return text(); }
};

struct IntDict {
  static constexpr int64_t kItems = 10000;
  static Generic ours() {
    Dict dict;
    for (int i = 0; i < kItems; ++i) {
      dict.emplace(key(i), spread(i));
    }
    return dict;
  }
  static std::map<std::string, int> theirs() {
    std::map<std::string, int> dict;
    for (int i = 0; i < kItems; ++i) {
      dict.emplace(key(i), spread(i));
    }
    return dict;
  }
};

void report(benchmark::State& state, int64_t items, std::size_t packedBytes) {
  state.SetItemsProcessed(state.iterations() * items);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(packedBytes));
  state.counters["packed_bytes"] = static_cast<double>(packedBytes);
}

template <typename Case>
void Pack(benchmark::State& state) {
  const Generic value = Case::ours();
  std::size_t size = 0;
  for (auto _ : state) {
    const Bytearray packed = Packer::pack(value);
    benchmark::DoNotOptimize(packed.data());
    size = packed.size();
  }
  report(state, Case::kItems, size);
}

template <typename Case>
void Unpack(benchmark::State& state) {
  const Bytearray packed = Packer::pack(Case::ours());
  for (auto _ : state) {
    auto decoded = Packer::unpack(packed, 0);
    benchmark::DoNotOptimize(decoded);
  }
  report(state, Case::kItems, packed.size());
}

// Packs value with msgpack-c into a new buffer per iteration, as Pack does.
template <typename Case, typename Value>
void msgpackPackLoop(benchmark::State& state, const Value& value) {
  std::size_t size = 0;
  for (auto _ : state) {
    msgpack::sbuffer packed;
    msgpack::pack(packed, value);
    benchmark::DoNotOptimize(packed.data());
    size = packed.size();
  }
  report(state, Case::kItems, size);
}

// msgpack-c's typed path: the typed container, packed by templates.
template <typename Case>
void MsgpackPack(benchmark::State& state) {
  msgpackPackLoop<Case>(state, Case::theirs());
}

// msgpack-c's dynamic path: the same data as a tree of msgpack::object, the
// counterpart of a tree of std::any, packed by a switch on each object's type.
template <typename Case>
void MsgpackPackObject(benchmark::State& state) {
  msgpack::zone zone;
  msgpackPackLoop<Case>(state, msgpack::object(Case::theirs(), zone));
}

template <typename Case>
void MsgpackUnpack(benchmark::State& state) {
  msgpack::sbuffer packed;
  msgpack::pack(packed, Case::theirs());
  for (auto _ : state) {
    const msgpack::object_handle handle = msgpack::unpack(packed.data(), packed.size());
    auto decoded = handle.get().as<decltype(Case::theirs())>();
    benchmark::DoNotOptimize(decoded);
  }
  report(state, Case::kItems, packed.size());
}

#define ENCODING_BENCHMARKS(Case)              \
  BENCHMARK_TEMPLATE(Pack, Case);              \
  BENCHMARK_TEMPLATE(MsgpackPack, Case);       \
  BENCHMARK_TEMPLATE(MsgpackPackObject, Case); \
  BENCHMARK_TEMPLATE(Unpack, Case);            \
  BENCHMARK_TEMPLATE(MsgpackUnpack, Case);

ENCODING_BENCHMARKS(FrameSize)
ENCODING_BENCHMARKS(IntList)
ENCODING_BENCHMARKS(MebibyteStr)
ENCODING_BENCHMARKS(IntDict)

}  // namespace
