#pragma once

#include <chrono>
#include <optional>

#include "Client.hpp"
#include "display/Window.hpp"
#include "posix/StopRequests.hpp"

// The viewer's window title.
inline constexpr const char* kWindowTitle = "received frame";

// What the main thread does while it waits for the connection: with a
// window, shows the latest image and polls the keyboard for 1 ms; headless,
// waits a moment for a stop. Every wait ends early when the user asks the
// viewer to end: x in the window, SIGINT or SIGTERM.
class Screen {
 public:
  // How long a headless viewer waits for a stop before it looks at its
  // connection again.
  static constexpr std::chrono::milliseconds kHeadlessTurn{50};

  // display: null for a headless viewer.
  Screen(const DisplayConnection* display, posix::StopRequests& stop)
      : _display(display), _stop(stop) {}

  // Makes the window, once.
  void open();

  // One turn; false when the user asked to end.
  bool turn(Client& client);

  // Turns until the connection is gone; false when the user asked to end.
  bool whileAlive(Client& client);

  // Turns for about pause; false when the user asked to end.
  bool pause(Client& client, std::chrono::milliseconds pause);

 private:
  const DisplayConnection* _display;
  posix::StopRequests& _stop;
  std::optional<LatestImageWindow> _window;
};
