/*
 * Drives the window, or the headless wait, from the calling thread in short turns that each check
 * for a stop; whileAlive and the windowed pause repeat turn and pass its false on at once.
 */
#include "Screen.hpp"

void Screen::open() {
  if (_display != nullptr && !_window) {
    _window.emplace(kWindowTitle);
  }
}

bool Screen::turn(Client& client) {
  if (_display == nullptr) {
    return !_stop.awaited(kHeadlessTurn);
  }
  open();
  _window->show(client.currentFrame());
  return !quitKeyPressed(*_display) && !_stop.requested();
}

bool Screen::whileAlive(Client& client) {
  while (client.alive()) {
    if (!turn(client)) {
      return false;
    }
  }
  return true;
}

bool Screen::pause(Client& client, std::chrono::milliseconds pause) {
  if (_display == nullptr) {
    return !_stop.awaited(pause);
  }
  const auto end = std::chrono::steady_clock::now() + pause;
  // The time is checked between turns only, so the pause can run over by one turn.
  while (std::chrono::steady_clock::now() < end) {
    if (!turn(client)) {
      return false;
    }
  }
  return true;
}
