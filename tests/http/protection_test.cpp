// The HTTP side's TLS and logins, through curl and headless Chromium on
// loopback; the certificate and the hashes are made by openssl for the test.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "chromium.hpp"
#include "command.hpp"
#include "frames.hpp"
#include "http/HttpServer.hpp"
#include "protection.hpp"
#include "screenshot.hpp"

namespace {

using networking::ViewerStats;

using protection::kPassword;
using protection::kUser;
using protection::sha512Hash;
using protection::writeFile;
// The published frames have this colour, and the Chromium test looks for it in the screenshot, so
// both sides must use the same constant.
const cv::Scalar kOrange(0, 140, 250);  // blue, green, red

// The server takes a callback that lists viewers. These tests connect none, so the list is empty.
std::vector<ViewerStats> noViewers() {
  return {};
}

// What curl got: "STATUS WWW-Authenticate".
struct Answer {
  int status = 0;
  std::string challenge;
};

Answer curlGet(const http::HttpServer& server, const std::string& path, const std::string& login,
               const std::filesystem::path& certificate) {
  // The body goes to /dev/null, so the output holds the --write-out text alone, which the lines
  // below take apart by position.
  std::vector<std::string> argv{
      "curl",     "--silent",  "--max-time",  "10",
      "--output", "/dev/null", "--write-out", "%{http_code} %header{www-authenticate}"};
  // With --cacert curl checks the server against the test's own certificate. A status over TLS
  // therefore also shows that this certificate was presented and matched.
  if (server.url().rfind("https", 0) == 0) {
    argv.insert(argv.end(), {"--cacert", certificate.string()});
  }
  if (!login.empty()) {
    argv.insert(argv.end(), {"--user", login});
  }
  std::string url = server.url();
  // The paths begin with a slash themselves. Without this the request would ask for "//state"
  // instead of "/state".
  url.pop_back();  // the slash
  argv.push_back(url + path);
  const command::Result got = command::run(argv);
  Answer answer;
  // The status takes three characters. curl writes 000 when no response came, which gives 0, while
  // empty output makes std::stoi throw and so fails the test.
  answer.status = std::stoi(got.output.substr(0, 3));
  // Index 3 is the space, so the challenge starts at 4. "401 Basic ..." leaves "Basic ...", and
  // "200 " without the header has just four characters and leaves an empty challenge.
  answer.challenge = got.output.size() > 4 ? got.output.substr(4) : "";
  return answer;
}

// GoogleTest builds a new fixture for every test, so the tests share no files and may add their
// own beside the certificate, key and logins.
class Protection : public ::testing::Test {
 protected:
  // The settings of an HTTP side with TLS and logins, or without.
  http::HttpSettings settings(bool tls, bool login) const {
    http::HttpSettings settings;
    if (tls) {
      settings.certificateFile = files.certificate().string();
      settings.keyFile = files.key().string();
    }
    if (login) {
      settings.loginsFile = files.logins().string();
    }
    return settings;
  }
  protection::Files files;
};

// A new server runs for plain HTTP and for TLS, and the same table must hold on both.
TEST_F(Protection, EveryPathAsksForALoginUntilTheRightOneComesOverPlainHttpAndTls) {
  struct Row {
    const char* what;
    // In curl's user:password form; empty sends no login at all.
    std::string login;
    int status;
  };
  const std::vector<Row> rows{
      {"no login", "", 401},
      {"a wrong user", std::string("nobody:") + kPassword, 401},
      {"a wrong password", std::string(kUser) + ":correct horse!", 401},
      {"the right one", std::string(kUser) + ":" + kPassword, 200},
      {"the second user's", "second:another", 200},
  };
  const char* paths[] = {"/", "/stream.mjpg", "/snapshot.jpg", "/state", "/metrics", "/nowhere"};
  for (const bool tls : {false, true}) {
    http::HttpServer server(settings(tls, true), {"protected", 640, 480}, noViewers);
    // /snapshot.jpg must answer 200 for a right login, so a frame is there before the first
    // request.
    server.publish(frames::colourMessage(kOrange));
    for (const Row& row : rows) {
      for (const char* path : paths) {
        if (row.status == 200 && std::string(path) == "/stream.mjpg") {
          continue;  // a stream does not end by itself
        }
        const Answer answer = curlGet(server, path, row.login, files.certificate());
        // The login is checked before the path is looked up: "/nowhere" gives 401 to a wrong login
        // and becomes 404 only with a right one.
        const int expected =
            row.status == 200 && std::string(path) == "/nowhere" ? 404 : row.status;
        EXPECT_EQ(answer.status, expected) << row.what << " " << path << " tls " << tls;
        if (expected == 401) {
          EXPECT_EQ(answer.challenge, "Basic realm=\"framestream\"") << row.what << " " << path;
        }
      }
    }
  }
}

TEST_F(Protection, TlsWithoutLoginsServesEveryoneAndPlainHttpIsRefusedOnIt) {
  http::HttpServer server(settings(true, false), {"tls", 640, 480}, noViewers);
  EXPECT_EQ(server.url().rfind("https://127.0.0.1:", 0), 0u) << server.url();
  EXPECT_EQ(curlGet(server, "/state", "", files.certificate()).status, 200);
  // curlGet would take the https address from the server, so this command spells out http on the
  // same port. Any outcome but 200 passes, including curl's 000 for no usable answer.
  const command::Result plain = command::run(
      {"curl", "--silent", "--max-time", "10", "--output", "/dev/null", "--write-out",
       "%{http_code}", "http://127.0.0.1:" + std::to_string(server.port()) + "/state"});
  EXPECT_NE(plain.output, "200");
}

// Every row must make the constructor throw an HttpError that holds the row's text. The message
// may contain neither the password nor the hash, even where the bad line does.
TEST_F(Protection, FilesThatCannotBeUsedAreRefusedNamingTheFileNeverTheHash) {
  const std::string hash = sha512Hash(kPassword);
  writeFile(files.file("no-colon"), "viewer" + hash + "\n");
  writeFile(files.file("plain-password"), "viewer:" + std::string(kPassword) + "\n");
  writeFile(files.file("des-hash"), "viewer:abJnggxhB/yWI\n");
  writeFile(files.file("empty"), "# nobody yet\n\n");
  // 7 characters of "viewer:" and 2000 more make 2007 bytes, above the limit of 1024 that the
  // message names.
  writeFile(files.file("long-line"), "viewer:" + std::string(2000, 'a') + "\n");
  // The file can be read and starts like a certificate, so the refusal has to come from parsing
  // it, not from opening it.
  writeFile(files.file("garbage.pem"), "-----BEGIN CERTIFICATE-----\nnot base64\n");
  struct Row {
    const char* what;
    http::HttpSettings settings;
    std::string says;
  };
  // Only the logins file is set, so TLS cannot be the cause of the refusal.
  const auto logins = [](const std::filesystem::path& path) {
    http::HttpSettings settings;
    settings.loginsFile = path.string();
    return settings;
  };
  http::HttpSettings noKey;
  noKey.certificateFile = files.certificate().string();
  // The TLS rows from here on start from a usable pair and spoil one thing, so the expected text
  // belongs to that one change.
  http::HttpSettings missingKey = settings(true, false);
  missingKey.keyFile = files.file("absent.pem").string();
  http::HttpSettings garbageCertificate = settings(true, false);
  garbageCertificate.certificateFile = files.file("garbage.pem").string();
  http::HttpSettings swapped = settings(true, false);
  // Both files exist and are valid PEM, but each holds the wrong kind of object. That gives the
  // same message as the garbage file.
  std::swap(swapped.certificateFile, swapped.keyFile);
  const std::vector<Row> rows{
      {"a missing logins file", logins(files.file("absent")), "cannot read the logins file"},
      {"a line without a colon", logins(files.file("no-colon")), "line 1: not user:hash"},
      {"a plain password", logins(files.file("plain-password")), "line 1: not a crypt(3) hash"},
      {"a DES hash", logins(files.file("des-hash")), "line 1: not a crypt(3) hash"},
      {"no user", logins(files.file("empty")), "names no user"},
      {"a long line", logins(files.file("long-line")), "line 1: longer than 1024 bytes"},
      {"a certificate without key", noKey, "needs both a certificate and its key"},
      {"a missing key", missingKey, "cannot read the TLS key"},
      {"a certificate that is no PEM", garbageCertificate, "do not make a usable PEM pair"},
      {"key and certificate swapped", swapped, "do not make a usable PEM pair"},
  };
  for (const Row& row : rows) {
    try {
      http::HttpServer server(row.settings, {}, noViewers);
      // Reached only if the constructor returns. It records a failure without leaving the loop, so
      // the remaining rows still run.
      ADD_FAILURE() << row.what << " was accepted";
    } catch (const http::HttpError& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(row.says), std::string::npos) << row.what << ": " << what;
      // The first three characters of a SHA-512 crypt hash, "$6$", only name the method, so the
      // search is for the salt and digest after them.
      EXPECT_EQ(what.find(hash.substr(3)), std::string::npos) << row.what << ": " << what;
      EXPECT_EQ(what.find(kPassword), std::string::npos) << row.what << ": " << what;
    }
  }
}

TEST_F(Protection, ChromiumShowsThePageAndTheStreamAfterALoginOverTls) {
  http::HttpServer server(settings(true, true), {"protected", 640, 480}, noViewers);
  server.publish(frames::colourMessage(kOrange));
  // The login travels inside the URL, where a space has to be written as %20.
  const std::string url = "https://" + std::string(kUser) +
                          ":correct%20horse@127.0.0.1:" + std::to_string(server.port()) + "/";
  const std::filesystem::path shot = files.file("shot.png");
  chromium::ScreenshotOptions options;
  // The browser does not know the issuer of the certificate made for this test and would show a
  // warning page instead of the stream.
  options.switches = {"--ignore-certificate-errors"};
  ASSERT_NO_THROW(chromium::screenshot(url, shot, options));
  // More than 0.95 of 640 x 480 = 307200 pixels, so over 291840, must be within 8 of the colour in
  // each channel. That leaves room for JPEG rounding but not for a login or error page.
  EXPECT_GT(screenshot::shareInColour(shot.string(), kOrange), 0.95);
}

}  // namespace
