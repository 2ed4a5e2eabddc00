#include <algorithm>
#include <any>
#include <chrono>
#include <exception>
#include <iostream>
#include <optional>
#include <string>

#include "Client.hpp"
#include "FrameSaver.hpp"
#include "Options.hpp"
#include "Screen.hpp"
#include "display/Window.hpp"
#include "imaging/PackImage.hpp"
#include "networking/Exception.hpp"
#include "options/ArgumentParser.hpp"
#include "posix/Addresses.hpp"
#include "posix/StopRequests.hpp"

namespace {

using std::chrono::milliseconds;

// Declares the viewer's options and parses the command line; ends the
// process on a rejected value or after the usage text.
ParsedArgs parseOptions(int argc, char** argv) {
  ArgumentParser parser;
  addClientOptions(parser);
  return parser.parse_args(argc, argv);
}

// How one connection attempt ended.
enum class Ending {
  Quit,         // the user asked to end
  Lost,         // the images were being shown, and the connection went
  Unreached,    // no connection
  Failed,       // connected, but it ended before the frame size message
  NoFrameSize,  // connected, but no frame size message came in time
  Silent,       // connected, but no message came for the frame timeout
};

// host:port as the options give them.
std::string serverOf(const ParsedArgs& args) {
  return std::any_cast<std::string>(args.at("server")) + ":" +
         std::to_string(std::any_cast<int>(args.at("port")));
}

// Connects, shows the images until the connection ends or the user asks to
// end, and says how it ended. Leaves the endpoint for the caller to end.
Ending connectAndShow(Client& client, const ParsedArgs& args, Screen& screen) {
  try {
    client.start(args);
  } catch (const networking::DisconnectedException&) {
    std::cout << "Plantage du serveur et/ou de la connexion" << std::endl;
    return Ending::Failed;
  } catch (const FrameSizeMissing& error) {
    if (screen.quitAsked()) {
      return Ending::Quit;
    }
    std::cerr << "client: " << error.what() << std::endl;
    return Ending::NoFrameSize;
  }
  if (screen.quitAsked()) {
    return Ending::Quit;
  }
  screen.open();
  if (!client.alive()) {
    return client.reached() ? Ending::Failed : Ending::Unreached;
  }
  const std::chrono::milliseconds frameTimeout = frameTimeoutOption(args);
  switch (screen.whileAlive(client, frameTimeout)) {
    case Screen::Watch::Quit:
      return Ending::Quit;
    case Screen::Watch::Silent:
      std::cerr << "client: no message from " << serverOf(args) << " for "
                << std::chrono::duration_cast<std::chrono::seconds>(frameTimeout).count()
                << " s (--frame-timeout); ending the connection" << std::endl;
      return Ending::Silent;
    case Screen::Watch::Gone:
      break;
  }
  return Ending::Lost;
}

// Connects again and again, with a growing pause, until the user asks to
// end. Each loss is said once, on standard error.
void showReconnecting(Client& client, const ParsedArgs& args, Screen& screen) {
  const ReconnectPauses pauses = reconnectPausesOption(args);
  const std::string server = serverOf(args);
  milliseconds pause = pauses.first;
  bool announced = false;
  for (;;) {
    const Ending ending = connectAndShow(client, args, screen);
    if (ending == Ending::Quit) {
      return;
    }
    if (ending == Ending::Lost || ending == Ending::Silent) {
      pause = pauses.first;
      announced = false;
    }
    if (!announced) {
      std::cerr << "client: "
                << (ending == Ending::Lost || ending == Ending::Silent ? "lost the connection to "
                                                                       : "cannot connect to ")
                << server << "; trying again until it connects" << std::endl;
      announced = true;
    }
    client.disconnect();
    screen.open();
    if (!screen.pause(client, pause)) {
      return;
    }
    pause = std::min(pause * 2, pauses.longest);
  }
}

}  // namespace

int main(int argc, char** argv) {
  posix::StopRequests stop;  // first, before any thread
  const ParsedArgs args = parseOptions(argc, argv);
  try {
    posix::resolve(std::any_cast<std::string>(args.at("server")),
                   std::any_cast<int>(args.at("port")));
  } catch (const posix::ResolveError& error) {
    std::cerr << "client: " << error.what() << std::endl;
    return 1;
  }
  Client client(frameSizeWaitOption(args));
  std::optional<FrameSaver> saver = saverFor(args);
  std::optional<recording::MjpegRecorder> recorder = recording::recorderFor(args);
  std::optional<DisplayConnection> display;
  if (!std::any_cast<bool>(args.at("headless"))) {
    display.emplace();
    if (!displayAvailable(*display, "client", kWindowTitle)) {
      return 1;
    }
  }
  client.saveWith(saver ? &*saver : nullptr);
  client.recordWith(recorder ? &*recorder : nullptr);
  Screen screen(display ? &*display : nullptr, stop);
  networking::OwnerWait wait;
  wait.connectTimeout = connectTimeoutOption(args);
  wait.wake = stop.descriptors();
  wait.keepWaiting = [&screen, &client] { return screen.keepWaiting(client); };
  client.waitWith(std::move(wait));

  int status = 0;
  try {
    if (std::any_cast<bool>(args.at("reconnect"))) {
      showReconnecting(client, args, screen);
    } else {
      const Ending ending = connectAndShow(client, args, screen);
      status = ending == Ending::Quit || ending == Ending::Lost || ending == Ending::Failed ? 0 : 1;
    }
  } catch (const std::exception& error) {
    client.stop();
    std::cerr << "client: " << error.what() << std::endl;
    return 1;
  }
  client.stop();
  return status;
}
