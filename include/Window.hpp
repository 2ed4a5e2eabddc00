#pragma once

#include <xcb/xcb.h>

#include <opencv2/highgui.hpp>

// What both programs share about their one window.

// The key that closes either program's window.
inline constexpr int kQuitKey = 'x';

// Whether the X display that OpenCV's window back end will use can be
// opened. The back end aborts the process when it cannot, so the programs
// ask first and end with a clear message instead.
inline bool displayAvailable() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  const bool usable = xcb_connection_has_error(connection) == 0;
  xcb_disconnect(connection);
  return usable;
}

// Waits at most 1 ms for a key, servicing the windows meanwhile. Returns the
// low 8 bits of the key; 255 when none was pressed.
inline int pollKey() {
  return cv::waitKey(1) & 0xFF;
}
