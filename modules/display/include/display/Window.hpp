#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <opencv2/highgui.hpp>

// What both programs share about their one window.

// The key that closes either program's window: a lower-case x.
inline constexpr int kQuitKey = 'x';

// A connection of the program's own to the X display that OpenCV's window
// back end uses, held for the whole run. It lets the program check for a
// display before the back end, which aborts without one, and ask for the
// keyboard state. Holding it also keeps an X server that resets whenever its
// last client leaves from resetting between the check and the back end's own
// connection, which would then fail.
class DisplayConnection {
 public:
  DisplayConnection() : _connection(xcb_connect(nullptr, nullptr)) {}
  ~DisplayConnection() { xcb_disconnect(_connection); }
  DisplayConnection(const DisplayConnection&) = delete;
  DisplayConnection& operator=(const DisplayConnection&) = delete;

  bool open() const { return xcb_connection_has_error(_connection) == 0; }

  // The size of the display's first screen; empty when the display is not
  // open.
  cv::Size screenSize() const {
    if (!open()) {
      return {};
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
    return {screen->width_in_pixels, screen->height_in_pixels};
  }

  // Whether a letter typed now is upper case: Shift held or Caps Lock on, not
  // both. OpenCV's Qt window back end reports a letter without its case
  // (Shift+x comes as 'x' too), so the display is asked.
  bool lettersAreUpperCase() const {
    if (!open()) {
      return false;
    }
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
    const std::unique_ptr<xcb_query_pointer_reply_t, FreeReply> pointer(xcb_query_pointer_reply(
        _connection, xcb_query_pointer(_connection, screen->root), nullptr));
    if (pointer == nullptr) {
      return false;
    }
    const bool shift = (pointer->mask & XCB_MOD_MASK_SHIFT) != 0;
    const bool capsLock = (pointer->mask & XCB_MOD_MASK_LOCK) != 0;
    return shift != capsLock;
  }

 private:
  struct FreeReply {
    void operator()(void* reply) const { std::free(reply); }
  };

  xcb_connection_t* _connection;
};

// Whether the display is open for program's window; when it is not, says so
// on one line of standard error, with the way to go without one.
inline bool displayAvailable(const DisplayConnection& display, const char* program,
                             const char* window) {
  if (display.open()) {
    return true;
  }
  std::cerr << program << ": cannot open the display for the window \"" << window
            << "\" (is DISPLAY set?); --headless runs without a window" << std::endl;
  return false;
}

// Waits at most 1 ms for a key, servicing the windows meanwhile; true when
// the key was a lower-case x.
inline bool quitKeyPressed(const DisplayConnection& display) {
  const int key = cv::waitKey(1) & 0xFF;
  return key == kQuitKey && !display.lettersAreUpperCase();
}

// The share of the screen that a window scaled to fit may take, leaving room
// for the window's frame and the desktop's panels.
inline constexpr double kFittedShare = 0.9;

// A program's window, showing the latest of a sequence of images. Each image
// is shown once, when it is new: showing an unchanged image costs the window
// back end a processor core for nothing. An image that fits on the screen is
// shown at its own size; once one is larger than the screen, the window
// becomes resizable and scaled: each new size of image is then fitted into
// kFittedShare of the screen, its aspect ratio kept, and never enlarged.
// Window calls stay on the thread that made the window.
class LatestImageWindow {
 public:
  LatestImageWindow(const std::string& title, const DisplayConnection& display)
      : _title(title), _screen(display.screenSize()) {
    cv::namedWindow(_title, cv::WINDOW_AUTOSIZE);
  }

  // Shows image unless it is empty or the one shown last. A new image is a
  // new matrix: holding the last one keeps its pixels allocated, so a newer
  // image never has the same address.
  void show(const cv::Mat& image) {
    if (!image.empty() && image.data != _shown.data) {
      fit(image.size());
      cv::imshow(_title, image);
      _shown = image;
    }
  }

 private:
  void fit(cv::Size size) {
    if (size == _fitted) {
      return;
    }
    _fitted = size;
    const bool fits = size.width <= _screen.width && size.height <= _screen.height;
    if (!_scaled && (fits || _screen.empty())) {
      return;  // the window takes each size as it comes
    }
    if (!_scaled) {
      cv::destroyWindow(_title);
      cv::namedWindow(_title, cv::WINDOW_NORMAL | cv::WINDOW_KEEPRATIO | cv::WINDOW_GUI_NORMAL);
      _scaled = true;
    }
    const double scale = std::min({1.0, kFittedShare * _screen.width / size.width,
                                   kFittedShare * _screen.height / size.height});
    cv::resizeWindow(_title, static_cast<int>(size.width * scale),
                     static_cast<int>(size.height * scale));
  }

  std::string _title;
  cv::Size _screen;
  cv::Size _fitted;      // the size of image the window was made for
  bool _scaled = false;  // resizable, the image scaled to the window
  cv::Mat _shown;
};
