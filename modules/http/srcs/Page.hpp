#pragma once

namespace http {

// The page served at /: the live stream, the frame size and the state
// figures, refreshed every second. Self-contained: no external scripts,
// fonts or styles.
extern const char* const kPage;

}  // namespace http
