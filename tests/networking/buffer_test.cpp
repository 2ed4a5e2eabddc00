/*
 * Checks who owns the bytes of a networking::Buffer: construction, copying and assignment make
 * blocks of their own, while a move hands the block over. Contents are compared through bytesOf,
 * and the addresses from data() tell a copied block from a moved one. Further tests cover the two
 * text forms of a buffer and the text of DisconnectedException.
 */
#include "networking/Buffer.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "networking/Exception.hpp"

namespace {

using networking::Buffer;
using Bytes = std::vector<unsigned char>;

// Works for a buffer without a block too: null plus 0 is valid in C++ and gives an empty range.
Bytes bytesOf(const Buffer& buffer) {
  return Bytes(buffer.data(), buffer.data() + buffer.length());
}

TEST(Buffer, EmptyConstructionsHoldNoBlock) {
  const Buffer fromNull(nullptr, 0);
  const Buffer fromVector(Bytes{});
  const Buffer copy(fromNull);
  for (const Buffer* buffer : {&fromNull, &fromVector, &copy}) {
    EXPECT_EQ(buffer->data(), nullptr);
    EXPECT_EQ(buffer->length(), 0);
  }
}

TEST(Buffer, ConstructionCopiesTheCallersBytes) {
  // On the heap so that it can be changed and freed before the check; a Buffer that only kept the
  // pointer would then read freed memory.
  auto* caller = new unsigned char[3]{1, 2, 3};
  const Buffer buffer(caller, 3);
  EXPECT_NE(buffer.data(), caller);
  caller[0] = 9;
  delete[] caller;
  EXPECT_EQ(bytesOf(buffer), (Bytes{1, 2, 3}));

  Bytes vector{4, 5};
  const Buffer fromVector(vector);
  vector[0] = 0;
  EXPECT_EQ(bytesOf(fromVector), (Bytes{4, 5}));
}

TEST(Buffer, CopiesAreIndependentAndOutliveTheirSource) {
  auto source = std::make_unique<Buffer>(Bytes{7, 8, 9});
  const Buffer copy(*source);
  EXPECT_NE(copy.data(), source->data());
  source->data()[0] = 0;
  source.reset();
  EXPECT_EQ(bytesOf(copy), (Bytes{7, 8, 9}));
}

TEST(Buffer, ZeroLengthBlocksCopyToNoBlockAndAssignToABlock) {
  Buffer withBlock(nullptr, 0);
  // allocate(0) gives a block of length 0, which is not the same as no block. Copy construction
  // drops such a block, while assignment from an empty buffer leaves the target with one.
  withBlock.allocate(0);
  ASSERT_NE(withBlock.data(), nullptr);
  EXPECT_EQ(Buffer(withBlock).data(), nullptr);

  Buffer target(Bytes{1, 2});
  const Buffer empty(nullptr, 0);
  target = empty;
  EXPECT_NE(target.data(), nullptr);
  EXPECT_EQ(target.length(), 0);
}

TEST(Buffer, MovesHandTheBlockOverAndLeaveTheSourceEmpty) {
  Buffer source(Bytes{1, 2, 3});
  // Remembered so that the checks can tell that this very block moves on, first to moved and then
  // to target.
  const unsigned char* block = source.data();
  Buffer moved(std::move(source));
  EXPECT_EQ(moved.data(), block);
  EXPECT_EQ(bytesOf(moved), (Bytes{1, 2, 3}));
  EXPECT_EQ(source.data(), nullptr);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.length(), 0);

  Buffer target(Bytes{9, 9, 9, 9});
  target = std::move(moved);
  EXPECT_EQ(target.data(), block);
  EXPECT_EQ(bytesOf(target), (Bytes{1, 2, 3}));
  EXPECT_EQ(moved.data(), nullptr);  // NOLINT(bugprone-use-after-move)

  Buffer& alias = target;
  // A move to itself by way of a reference, which must not free or empty the only block.
  target = std::move(alias);
  EXPECT_EQ(bytesOf(target), (Bytes{1, 2, 3}));
}

TEST(Buffer, AssignmentReplacesTheBlockWithAnIndependentCopy) {
  Buffer target(Bytes{1, 2, 3, 4});
  const Buffer source(Bytes{5, 6});
  target = source;
  EXPECT_NE(target.data(), source.data());
  EXPECT_EQ(bytesOf(target), (Bytes{5, 6}));

  target.data()[0] = 0;
  EXPECT_EQ(bytesOf(source), (Bytes{5, 6}));
}

TEST(Buffer, SelfAssignmentChangesNothing) {
  Buffer buffer(Bytes{1, 2});
  const unsigned char* block = buffer.data();
  // The reference makes this a self-assignment without naming the same variable twice.
  Buffer& alias = buffer;
  buffer = alias;
  EXPECT_EQ(buffer.data(), block);
  EXPECT_EQ(bytesOf(buffer), (Bytes{1, 2}));
}

TEST(Buffer, AllocateGivesAWritableBlockOfTheSize) {
  Buffer buffer(nullptr, 0);
  buffer.allocate(5);
  ASSERT_NE(buffer.data(), nullptr);
  EXPECT_EQ(buffer.length(), 5);
  // Writes the last of the five bytes; the copy below has to carry it along.
  buffer.data()[4] = 42;
  EXPECT_EQ(Buffer(buffer).data()[4], 42);
}

std::string compact(const Buffer& buffer) {
  std::ostringstream out;
  out << buffer;
  return out.str();
}

TEST(BufferRendering, CompactForm) {
  // 0x41 and 0x42 are A and B; 0x01 cannot be printed and becomes a dot.
  EXPECT_EQ(compact(Buffer(Bytes{0x41, 0x42, 0x01})), "[AB.]");
  EXPECT_EQ(compact(Buffer(nullptr, 0)), "[]");
}

TEST(BufferRendering, HexModeWritesTheHexDumpWithTheWidthAsBytesPerLine) {
  std::ostringstream out;
  // The width is taken as bytes per line, so three bytes make two lines, and the second is padded
  // where its missing byte would stand.
  out << std::hex << std::setw(2) << Buffer(Bytes{0x41, 0x42, 0x01});
  EXPECT_EQ(out.str(), "41 42  | AB\n01     | .\n");
  // Standard output operators set the width back to 0; this one has to leave it, and the hex flag,
  // as they were.
  EXPECT_EQ(out.width(), 2);
  EXPECT_TRUE((out.flags() & std::ios::hex) != 0);
}

TEST(BufferRendering, HexDumpOfAnEmptyBufferWritesNothingAndKeepsTheStream) {
  Buffer zeroLengthBlock(nullptr, 0);
  zeroLengthBlock.allocate(0);
  for (const int width : {0, 1, 16}) {
    std::ostringstream out;
    out.width(width);
    // Not the default space, so a fill character that is reset rather than restored shows.
    out.fill('*');
    networking::prettyPrintBuffer(out, zeroLengthBlock);
    networking::prettyPrintBuffer(out, Buffer(nullptr, 0));
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(out.width(), width);
    EXPECT_EQ(out.fill(), '*');
  }
}

TEST(DisconnectedException, IsAStandardExceptionWithTheGenericText) {
  try {
    throw networking::DisconnectedException();
  } catch (const std::exception& error) {
    // The text of a plain std::exception depends on the library, so it is compared with one made
    // here and not with a literal.
    EXPECT_STREQ(error.what(), std::exception().what());
  }
}

}  // namespace
