#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include <opencv2/highgui.hpp>

// What both programs share about their one window.

// The key that closes either program's window: a lower-case x.
inline constexpr int kQuitKey = 'x';

namespace detail {

struct DisconnectDisplay {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using DisplayConnection = std::unique_ptr<xcb_connection_t, DisconnectDisplay>;

// A connection to the X display that OpenCV's window back end uses; one in
// an error state when it cannot be opened.
inline DisplayConnection connectToDisplay() {
  return DisplayConnection(xcb_connect(nullptr, nullptr));
}

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};

}  // namespace detail

// Whether the display can be opened for program's window; when it cannot,
// says so on one line of standard error. OpenCV's window back end aborts the
// process without a display, so the programs ask first and end cleanly.
inline bool displayAvailable(const char* program, const char* window) {
  if (xcb_connection_has_error(detail::connectToDisplay().get()) == 0) {
    return true;
  }
  std::cerr << program << ": cannot open the display for the window \"" << window << "\""
            << std::endl;
  return false;
}

// Whether a letter typed now is upper case: Shift held or Caps Lock on, not
// both, at the display. OpenCV's Qt window back end reports a letter without
// its case (Shift+x comes as 'x' too), so the display is asked.
inline bool lettersAreUpperCase() {
  const detail::DisplayConnection connection = detail::connectToDisplay();
  if (xcb_connection_has_error(connection.get()) != 0) {
    return false;
  }
  const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
  const std::unique_ptr<xcb_query_pointer_reply_t, detail::FreeReply> pointer(
      xcb_query_pointer_reply(connection.get(), xcb_query_pointer(connection.get(), screen->root),
                              nullptr));
  if (pointer == nullptr) {
    return false;
  }
  const bool shift = (pointer->mask & XCB_MOD_MASK_SHIFT) != 0;
  const bool capsLock = (pointer->mask & XCB_MOD_MASK_LOCK) != 0;
  return shift != capsLock;
}

// Waits at most 1 ms for a key, servicing the windows meanwhile; true when
// the key was a lower-case x.
inline bool quitKeyPressed() {
  const int key = cv::waitKey(1) & 0xFF;
  return key == kQuitKey && !lettersAreUpperCase();
}
