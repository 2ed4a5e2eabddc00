#pragma once

// The files of a protected HTTP side, made by openssl for a test: a
// self-signed certificate for 127.0.0.1 and ::1 with its key, and a logins
// file of crypt(3) SHA-512 hashes. Removed with the object.

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "chromium.hpp"
#include "command.hpp"

namespace protection {

inline constexpr const char* kUser = "viewer";
inline constexpr const char* kPassword = "correct horse";

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path) << text;
}

// A SHA-512 crypt(3) hash of password, as openssl makes it.
inline std::string sha512Hash(const std::string& password) {
  const command::Result made = command::run({"openssl", "passwd", "-6", password});
  if (made.status != 0 || made.output.empty()) {
    throw std::runtime_error("openssl passwd failed");
  }
  return made.output.substr(0, made.output.find('\n'));
}

// The certificate, its key, and a logins file with kUser (kPassword) and
// "second" ("another").
class Files {
 public:
  Files() {
    const command::Result made =
        command::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                      "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1,IP:::1", "-keyout",
                      key().string(), "-out", certificate().string()});
    if (made.status != 0) {
      throw std::runtime_error("openssl req failed");
    }
    writeFile(logins(), std::string("# who may watch\n") + kUser + ":" + sha512Hash(kPassword) +
                            "\nsecond:" + sha512Hash("another") + "\n");
  }
  std::filesystem::path certificate() const { return _folder.path() / "cert.pem"; }
  std::filesystem::path key() const { return _folder.path() / "key.pem"; }
  std::filesystem::path logins() const { return _folder.path() / "logins"; }
  std::filesystem::path file(const char* name) const { return _folder.path() / name; }

 private:
  chromium::TemporaryDirectory _folder;
};

}  // namespace protection
