#include "Screen.hpp"

void Screen::open() {
  if (_display != nullptr && !_window) {
    _window.emplace(kWindowTitle, *_display);
  }
}

bool Screen::turn(Client& client) {
  if (_display == nullptr) {
    _quitAsked = _quitAsked || _stop.awaited(kHeadlessTurn);
    return !_quitAsked;
  }
  open();
  _window->show(client.currentFrame());
  _quitAsked = _quitAsked || quitKeyPressed(*_display) || _stop.requested();
  return !_quitAsked;
}

bool Screen::keepWaiting(Client& client) {
  if (_display != nullptr) {
    return turn(client);
  }
  _quitAsked = _quitAsked || _stop.requested();
  return !_quitAsked;
}

Screen::Watch Screen::whileAlive(Client& client, std::chrono::milliseconds frameTimeout) {
  while (client.alive()) {
    if (!turn(client)) {
      return Watch::Quit;
    }
    if (frameTimeout > std::chrono::milliseconds::zero() && client.silentFor() > frameTimeout) {
      return Watch::Silent;
    }
  }
  return Watch::Gone;
}

bool Screen::pause(Client& client, std::chrono::milliseconds pause) {
  if (_display == nullptr) {
    return !_stop.awaited(pause);
  }
  const auto end = std::chrono::steady_clock::now() + pause;
  while (std::chrono::steady_clock::now() < end) {
    if (!turn(client)) {
      return false;
    }
  }
  return true;
}
