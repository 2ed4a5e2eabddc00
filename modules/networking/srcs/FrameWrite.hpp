#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "networking/Buffer.hpp"
#include "networking/TCPAbstraction.hpp"

namespace networking {

// The parts of one frame still to write, from offset (counted from the
// header's first byte), as at most two entries of parts. Returns their number.
std::size_t gatherFrame(const unsigned char (&header)[kFrameHeaderSize], const Buffer& payload,
                        std::size_t offset, iovec* parts);

// One gather write of count parts that does not block and raises no signal;
// retried when interrupted. The result of sendmsg.
ssize_t writeParts(int socket, iovec* parts, std::size_t count);

}  // namespace networking
