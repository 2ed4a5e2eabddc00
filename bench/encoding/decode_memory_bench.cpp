// Memory that unpacking one message takes, as a ratio to the message's size:
// hostile messages built to decode to as much memory per byte as the format
// allows, or as much more than the decode budget charges for (Dict entries
// under short keys, whose tree nodes the budget does not count; strings just
// too long to be held inside their Str), next to well-formed ones. Every
// allocation of the process is counted as the memory its block takes (the
// allocator's usable size and its one-word header), and the peak of what
// unpack holds beyond what was live before it is reported:
//   peak_ratio     the values decoded (and everything unpack allocated) / message bytes
//   process_ratio  the same plus the message itself / message bytes
//   rejected       1 when unpack threw FormatError at the decode budget
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "encoding/pack.hpp"
#include "encoding/traits.hpp"
#include "packed_list.hpp"

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

std::size_t taken(void* block) {
  return malloc_usable_size(block) + sizeof(void*);
}

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  const std::size_t live = gLive += taken(block);
  std::size_t peak = gPeak.load();
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void release(void* block) {
  if (block != nullptr) {
    gLive -= taken(block);
    std::free(block);
  }
}

}  // namespace

void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void operator delete(void* block) noexcept {
  release(block);
}
void operator delete[](void* block) noexcept {
  release(block);
}
void operator delete(void* block, std::size_t /*size*/) noexcept {
  release(block);
}
void operator delete[](void* block, std::size_t /*size*/) noexcept {
  release(block);
}

namespace {

using encoding::Bytearray;
using encoding::Dict;
using encoding::Generic;
using encoding::List;
using encoding::Packer;
using encoding::Str;

// A packed Dict of count entries with distinct short keys and the value.
Bytearray dictOf(int count, const Generic& value) {
  Dict dict;
  for (int n = 0; n < count; ++n) {
    dict.emplace(std::to_string(n), std::any(value.get()));
  }
  return Packer::pack(dict);
}

// A packed Dict of count entries with distinct keys of three bytes, each
// holding true, written directly: the smallest entries that the budget
// accepts at kDecodeBudgetPerByte, built without the Dict in memory.
Bytearray dictOfThreeByteKeys(int count) {
  Bytearray bytes = encoding::test::packedHead(Dict{}, count);
  const Bytearray key = Packer::pack(Str("kkk"));
  const Bytearray value = Packer::pack(true);
  for (int n = 0; n < count; ++n) {
    const std::size_t start = bytes.size();
    bytes.insert(bytes.end(), key.begin(), key.end());
    for (std::size_t i = 0; i < 3; ++i) {  // the key's characters: n, big-endian
      bytes[start + 8 + i] = static_cast<unsigned char>(static_cast<uint32_t>(n) >> (16 - 8 * i));
    }
    bytes.insert(bytes.end(), value.begin(), value.end());
  }
  return bytes;
}

constexpr int kHostileBytes = 32 << 20;  // the frame length limit

void measure(benchmark::State& state, const Bytearray& message) {
  bool rejected = false;
  std::size_t peak = 0;
  for (auto _ : state) {
    const std::size_t before = gLive.load();
    gPeak = before;
    try {
      auto decoded = Packer::unpack(message, 0);
      benchmark::DoNotOptimize(decoded);
    } catch (const encoding::FormatError&) {
      rejected = true;
    }
    peak = gPeak.load() - before;
  }
  const auto size = static_cast<double>(message.size());
  state.counters["message_bytes"] = size;
  state.counters["peak_bytes"] = static_cast<double>(peak);
  state.counters["peak_ratio"] = static_cast<double>(peak) / size;
  state.counters["process_ratio"] = (static_cast<double>(peak) + size) / size;
  state.counters["rejected"] = rejected ? 1 : 0;
}

void EmptyLists(benchmark::State& state) {
  measure(state, encoding::test::packedListOf(kHostileBytes / 8, List{}));
}
void EmptyDicts(benchmark::State& state) {
  measure(state, encoding::test::packedListOf(kHostileBytes / 8, Dict{}));
}
void EmptyStrs(benchmark::State& state) {
  measure(state, encoding::test::packedListOf(kHostileBytes / 8, Str{}));
}
void Bools(benchmark::State& state) {
  measure(state, encoding::test::packedListOf(kHostileBytes / 3, true));
}
void DictOfBools(benchmark::State& state) {
  measure(state, dictOf(kHostileBytes / 16, true));
}
void DictOfThreeByteKeys(benchmark::State& state) {
  measure(state, dictOfThreeByteKeys(kHostileBytes / 14));
}
void SixteenCharStrs(benchmark::State& state) {
  measure(state, encoding::test::packedListOf(kHostileBytes / 24, Str(16, 's')));
}
void IntList(benchmark::State& state) {
  measure(state, encoding::test::packedListOf(1000000, 123456));
}
void IntDict(benchmark::State& state) {
  Dict dict;
  for (int i = 0; i < 100000; ++i) {
    dict.emplace("key" + std::to_string(100000 + i), std::any(i));
  }
  measure(state, Packer::pack(dict));
}
void FrameSizeMessage(benchmark::State& state) {
  measure(state, Packer::pack(List{std::any(480), std::any(640), std::any(3)}));
}
void MebibyteStr(benchmark::State& state) {
  measure(state, Packer::pack(Str(1 << 20, 'x')));
}

BENCHMARK(EmptyLists)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(EmptyDicts)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(EmptyStrs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Bools)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DictOfBools)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(DictOfThreeByteKeys)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(SixteenCharStrs)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(IntList)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(IntDict)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(FrameSizeMessage)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(MebibyteStr)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
