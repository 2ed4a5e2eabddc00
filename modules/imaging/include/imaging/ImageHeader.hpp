#pragma once

// The dimensions of an image file read from its header alone, so that an
// image too large to decode is refused before a decoder allocates for it.
// Every read is bounds-checked: any bytes give an answer or nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace imaging {

// What a header says of the image it heads.
struct ImageGeometry {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 0;        // samples per pixel as stored (a palette counts 3)
  std::uint32_t bytesPerSample = 1;  // 2 for 16-bit samples, 4 for 32-bit and float
};

// Reads up to size bytes at offset into out; returns how many it read (fewer
// only at the end of the image, or on an error).
using ReadAt =
    std::function<std::size_t(std::uint64_t offset, unsigned char* out, std::size_t size)>;

// The geometry from the header of a PNG, JPEG, BMP, TIFF (BigTIFF too, its
// first image), WebP, PBM/PGM/PPM/PAM, PFM, Sun raster, Radiance HDR, JPEG
// 2000 (JP2 or a bare codestream) or OpenEXR image; nothing for other bytes,
// a header that is cut short or inconsistent, or a width or height of 0.
std::optional<ImageGeometry> readGeometry(const ReadAt& read);
std::optional<ImageGeometry> readGeometry(const unsigned char* data, std::size_t size);

// How large an image the server decodes. 8192 x 8192 takes an 8K frame;
// 256 MiB bounds the memory of one decode, including images whose samples are
// wider than the 8-bit BGR frame that it ends as.
struct ImageLimits {
  std::uint32_t maxWidth = 8192;
  std::uint32_t maxHeight = 8192;
  std::uint64_t maxDecodedBytes = std::uint64_t{256} << 20;
};

// The bytes a decode of geometry takes: width x height x (at least 3
// channels) x bytes per sample.
std::uint64_t decodedBytes(const ImageGeometry& geometry);

// Why the image file at path must not be decoded: its header cannot be read,
// or it is beyond limits. Empty when it may be.
std::string imageFileRefusal(const std::string& path, const ImageLimits& limits = {});

}  // namespace imaging
