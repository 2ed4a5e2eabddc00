#pragma once

#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first
#include <cstdlib>
#include <vector>

#include <jpeglib.h>

#include <opencv2/core.hpp>

#include "encoding/pack.hpp"

// The position of the first marker with the given code in a JPEG stream, at
// or after from; the stream's size when there is none.
inline std::size_t findMarker(const std::vector<unsigned char>& jpeg, unsigned char marker,
                              std::size_t from = 0) {
  for (std::size_t at = from; at + 1 < jpeg.size(); ++at) {
    if (jpeg[at] == 0xFF && jpeg[at + 1] == marker) {
      return at;
    }
  }
  return jpeg.size();
}

// A JPEG stream whose frame is progressive (SOF2), not baseline (SOF0).
inline bool isProgressiveJpeg(const std::vector<unsigned char>& jpeg) {
  return jpeg.size() > 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8 &&
         findMarker(jpeg, 0xC2) < jpeg.size() && findMarker(jpeg, 0xC0) == jpeg.size();
}

// A progressive JPEG of image (CV_8UC1, CV_8UC3 in BGR order or CV_8UC4 as
// CMYK) at quality
// 90, from libjpeg's encoder with a scan script of its own: the DC
// coefficients of every component at full precision, then all AC
// coefficients of one component per scan at full precision, the
// luminance's last. The decoder accepts a repeat of such a last scan
// without a warning, as it would a real one.
inline std::vector<unsigned char> fullPrecisionProgressiveJpeg(const cv::Mat& image) {
  jpeg_compress_struct compressor{};
  jpeg_error_mgr errors{};
  compressor.err = jpeg_std_error(&errors);  // ends the test process on an error
  jpeg_create_compress(&compressor);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  jpeg_mem_dest(&compressor, &out, &outSize);
  compressor.image_width = static_cast<JDIMENSION>(image.cols);
  compressor.image_height = static_cast<JDIMENSION>(image.rows);
  compressor.input_components = image.channels();
  const J_COLOR_SPACE spaces[] = {JCS_GRAYSCALE, JCS_UNKNOWN, JCS_EXT_BGR, JCS_CMYK};
  compressor.in_color_space = spaces[image.channels() - 1];
  jpeg_set_defaults(&compressor);
  jpeg_set_quality(&compressor, 90, TRUE);
  std::vector<jpeg_scan_info> script{{compressor.num_components, {0, 1, 2, 3}, 0, 0, 0, 0}};
  for (int component = compressor.num_components - 1; component >= 0; --component) {
    script.push_back({1, {component, 0, 0, 0}, 1, 63, 0, 0});
  }
  compressor.scan_info = script.data();
  compressor.num_scans = static_cast<int>(script.size());
  jpeg_start_compress(&compressor, TRUE);
  while (compressor.next_scanline < compressor.image_height) {
    JSAMPROW row =
        const_cast<unsigned char*>(image.ptr(static_cast<int>(compressor.next_scanline)));
    jpeg_write_scanlines(&compressor, &row, 1);
  }
  jpeg_finish_compress(&compressor);
  jpeg_destroy_compress(&compressor);
  std::vector<unsigned char> jpeg(out, out + outSize);
  std::free(out);
  return jpeg;
}

// jpeg with its last scan, segment and entropy-coded data, repeated so that
// it holds scans scans in all.
inline std::vector<unsigned char> withScans(const std::vector<unsigned char>& jpeg,
                                            std::size_t scans) {
  std::size_t lastScan = jpeg.size();
  std::size_t count = 0;
  for (std::size_t at = findMarker(jpeg, 0xDA); at < jpeg.size();
       at = findMarker(jpeg, 0xDA, at + 2)) {
    lastScan = at;
    ++count;
  }
  const auto end = static_cast<std::ptrdiff_t>(jpeg.size() - 2);  // the end-of-image marker
  std::vector<unsigned char> out(jpeg.begin(), jpeg.begin() + end);
  for (; count < scans; ++count) {
    out.insert(out.end(), jpeg.begin() + static_cast<std::ptrdiff_t>(lastScan), jpeg.begin() + end);
  }
  out.insert(out.end(), jpeg.begin() + end, jpeg.end());
  return out;
}

// The packed image holding stream: "JP", then the packed int length, then
// the bytes.
inline std::vector<unsigned char> packedImageOf(const std::vector<unsigned char>& stream) {
  std::vector<unsigned char> out{'J', 'P'};
  encoding::packLengthPrefix(out, stream.size(), "test image");
  out.insert(out.end(), stream.begin(), stream.end());
  return out;
}
