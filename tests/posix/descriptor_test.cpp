/*
 * Checks that Descriptor closes what it owns exactly when ownership ends, and that WakeEvent stays
 * readable between notify and clear. The tests use real pipes and ask the kernel about the raw
 * descriptor numbers.
 */
#include "posix/Descriptor.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

#include "posix/WakeEvent.hpp"

namespace {

bool isOpen(int fd) {
  // F_GETFD changes nothing, and only EBADF means that the number is not open.
  return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

// Both ends of a new pipe, owned by the caller.
std::pair<int, int> newPipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(pipe(ends), 0);
  return {ends[0], ends[1]};
}

bool readable(int fd) {
  pollfd entry{fd, POLLIN, 0};
  // A timeout of 0 makes poll return at once, so an unset event gives false instead of blocking.
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(Descriptor, ClosesWhatItHoldsOnceAndOnlyOnce) {
  const auto [readEnd, writeEnd] = newPipe();
  {
    posix::Descriptor first(readEnd);
    posix::Descriptor second(std::move(first));
    EXPECT_EQ(first.fd(), -1);
    EXPECT_EQ(second.fd(), readEnd);
    posix::Descriptor third;
    third = std::move(second);
    EXPECT_TRUE(isOpen(readEnd)) << "a move must not close the descriptor";
  }
  // Tested before the next newPipe, which takes the lowest free numbers and could reuse this one.
  EXPECT_FALSE(isOpen(readEnd));

  posix::Descriptor holder(writeEnd);
  const auto [otherRead, otherWrite] = newPipe();
  holder.reset(otherWrite);
  EXPECT_FALSE(isOpen(writeEnd)) << "reset closes the descriptor it replaces";
  holder.reset(otherWrite);
  EXPECT_TRUE(isOpen(otherWrite)) << "reset to the same descriptor keeps it";
  // holder owns only the write end, so the read end is closed by hand.
  close(otherRead);
}

TEST(Descriptor, ReleaseGivesTheDescriptorUpWithoutClosingIt) {
  const auto [readEnd, writeEnd] = newPipe();
  {
    posix::Descriptor held(readEnd);
    EXPECT_EQ(held.release(), readEnd);
    EXPECT_EQ(held.fd(), -1);
  }
  // The scope's end destroyed held, yet the descriptor is open and is now the test's to close.
  EXPECT_TRUE(isOpen(readEnd));
  close(readEnd);
  close(writeEnd);
}

TEST(WakeEvent, IsReadableFromNotifyUntilClearHoweverOftenNotified) {
  posix::WakeEvent wake;
  EXPECT_FALSE(readable(wake.fd()));
  wake.notify();
  wake.notify();
  EXPECT_TRUE(readable(wake.fd()));
  wake.clear();
  EXPECT_FALSE(readable(wake.fd()));
  wake.clear();  // clearing an event that is not set does not block
  EXPECT_FALSE(readable(wake.fd()));
}

}  // namespace
