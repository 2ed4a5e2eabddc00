/*
 * Keeps a numbered series of JPEG files in one folder. The constructor makes the folder if need be
 * and scans it; from then on the list of numbers in memory stands for the folder's contents. A
 * save writes a temporary file, renames it to the next number, then trims list and folder from the
 * oldest end.
 */
#include "FrameSaver.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kNumberDigits = 6;

// The numbers of the saved frames in folder, in increasing order.
std::deque<std::uint64_t> savedNumbers(const std::string& folder) {
  // At most 18 digits, so that stoull cannot overflow. The whole name has to match, which leaves
  // out .part files.
  const std::regex name("frame-([0-9]{1,18})\\.jpg");
  std::vector<std::uint64_t> numbers;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    std::smatch match;
    const std::string file = entry.path().filename().string();
    if (std::regex_match(file, match, name)) {
      numbers.push_back(std::stoull(match[1].str()));
    }
  }
  if (error) {
    throw std::runtime_error("cannot read the folder " + folder + ": " + error.message());
  }
  std::sort(numbers.begin(), numbers.end());
  return {numbers.begin(), numbers.end()};
}

// folder, made when missing.
const std::string& createdFolder(const std::string& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error || !fs::is_directory(folder, error)) {
    throw std::runtime_error("cannot make the folder " + folder +
                             (error ? ": " + error.message() : ""));
  }
  return folder;
}

}  // namespace

// _saved is read from _folder and _next from _saved, so the members must stay declared in this
// order.
FrameSaver::FrameSaver(const std::string& folder, std::size_t keep)
    : _folder(createdFolder(folder)),
      _keep(keep),
      _saved(savedNumbers(_folder)),
      _next(_saved.empty() ? 1 : _saved.back() + 1) {}

std::string FrameSaver::_pathOf(std::uint64_t number) const {
  char name[40];
  // Six digits are a minimum: 42 gives frame-000042.jpg, and 1000000 simply gets a seventh digit.
  std::snprintf(name, sizeof name, "frame-%0*llu.jpg", kNumberDigits,
                static_cast<unsigned long long>(number));
  return (fs::path(_folder) / name).string();
}

void FrameSaver::save(const unsigned char* data, std::size_t size) {
  std::error_code missing;
  if (!fs::is_directory(_folder, missing)) {
    createdFolder(_folder);
    // The old files went with the folder; _next stays, so numbering goes on where it was.
    _saved.clear();
    std::cerr << "client: the folder " << _folder << " was gone; made it again" << std::endl;
  }
  // Written under another name first, so that a reader of the folder never
  // sees a file that is not whole.
  const std::string path = _pathOf(_next);
  const std::string partial = path + ".part";
  std::ofstream file(partial, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  file.close();
  std::error_code error;
  // Checked after close, which flushes: a full disk may show only there.
  if (file) {
    fs::rename(partial, path, error);
  }
  if (!file || error) {
    fs::remove(partial, error);
    throw std::runtime_error("cannot write " + path);
  }
  _saved.push_back(_next++);
  // A loop, as earlier runs may have left more than _keep: with 1 to 5 found and _keep 3, saving 6
  // removes 1, 2 and 3.
  while (_keep != 0 && _saved.size() > _keep) {
    std::error_code ignored;
    fs::remove(_pathOf(_saved.front()), ignored);
    _saved.pop_front();
  }
}
