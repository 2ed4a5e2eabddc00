#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

// Writes images to a folder as numbered JPEG files (frame-000001.jpg and
// on), each with the bytes exactly as given, and keeps only the newest of
// them. Numbering goes on after the highest number already in the folder,
// so a new run overwrites nothing; the files of earlier runs count towards
// the number kept. Used by one thread at a time.
class FrameSaver {
 public:
  // keep: how many files to keep, the newest; 0 keeps all. Creates the folder
  // when it is missing; throws std::runtime_error when it cannot, or when
  // the folder cannot be read.
  FrameSaver(const std::string& folder, std::size_t keep);

  // Writes the next file, then removes the oldest beyond the number kept.
  // A folder that has gone is made again first, with one line on stderr.
  // Throws std::runtime_error when the file cannot be written whole; the
  // number is then used again by the next call.
  void save(const unsigned char* data, std::size_t size);

 private:
  std::string _pathOf(std::uint64_t number) const;

  std::string _folder;
  std::size_t _keep;
  std::deque<std::uint64_t> _saved;  // numbers of the files in the folder, oldest first
  std::uint64_t _next;
};
