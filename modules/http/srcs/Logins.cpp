/*
 * Loads the "user:hash" lines once, when the object is built, and afterwards answers from memory.
 * The constructor refuses a file with a malformed line or no user, and the later steps rely on
 * that. A check first looks for the credentials among the recent right ones; failing that, it
 * picks a login, hashes the password with that login's settings and compares the result with the
 * stored hash. Only a right login enters the recent list, so a wrong one costs a hash each time.
 */
#include "Logins.hpp"

#include <crypt.h>

#include <fstream>
#include <memory>

#include "http/HttpServer.hpp"

namespace http {

namespace {

// How many logins that were right are known again without a hash.
constexpr std::size_t kRecentLogins = 16;

// Compares in a time that depends on the lengths only, not on where the
// texts differ.
bool sameText(std::string_view a, std::string_view b) {
  // Texts of unequal length start out as different: "ab" and "abc" agree in both common bytes, yet
  // the result stays 1.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const std::size_t common = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < common; ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return difference == 0;
}

// The crypt(3) hash of password with the settings (method, cost, salt) of
// hash; empty when the library cannot compute it.
std::string hashed(std::string_view password, const std::string& hash) {
  // On the heap because crypt_data is large, and zeroed by make_unique, as crypt_r needs before
  // its first use.
  const auto data = std::make_unique<crypt_data>();
  const std::string text(password);
  const char* result = crypt_r(text.c_str(), hash.c_str(), data.get());
  // Failure shows as null or as a text starting with '*', which no valid hash does.
  if (result == nullptr || result[0] == '*') {
    return "";
  }
  return result;
}

}  // namespace

Logins::Logins(const std::string& path) {
  std::ifstream file(path);
  if (!file) {
    throw HttpError("cannot read the logins file " + path);
  }
  const auto fault = [&path](std::size_t number, const std::string& why) {
    return HttpError("the logins file " + path + ", line " + std::to_string(number) + ": " + why);
  };
  std::string line;
  for (std::size_t number = 1; std::getline(file, line); ++number) {
    if (line.size() > kMaxLoginLine) {
      throw fault(number, "longer than " + std::to_string(kMaxLoginLine) + " bytes");
    }
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const std::size_t colon = line.find(':');
    // Only the first colon splits. A line such as "alice:" passes here with an empty hash and is
    // refused by the next check.
    if (colon == 0 || colon == std::string::npos) {
      throw fault(number, "not user:hash");
    }
    Login login{line.substr(0, colon), line.substr(colon + 1)};
    // The trial hash of an empty password catches settings that look valid but cannot be computed,
    // at the start instead of at a login.
    if (crypt_checksalt(login.hash.c_str()) != CRYPT_SALT_OK || hashed("", login.hash).empty()) {
      throw fault(number, "not a crypt(3) hash of a current method (bcrypt, SHA-512, yescrypt)");
    }
    if (_logins.size() == kMaxLogins) {
      throw fault(number, "more than " + std::to_string(kMaxLogins) + " users");
    }
    _logins.push_back(std::move(login));
  }
  // getline ends the loop both at the end of the file and on a read error; without this a partly
  // read file would pass as whole.
  if (file.bad()) {
    throw HttpError("cannot read the logins file " + path);
  }
  // loginOf takes the front of the list, so it must never be empty.
  if (_logins.empty()) {
    throw HttpError("the logins file " + path + " names no user");
  }
}

const Logins::Login& Logins::loginOf(std::string_view user, bool& found) const {
  const Login* match = &_logins.front();
  found = false;
  for (const Login& login : _logins) {
    // The comparison comes before !found so that it runs for every login, wherever the match is.
    // Of two lines with the same user, the first counts.
    if (sameText(login.user, user) && !found) {
      match = &login;
      found = true;
    }
  }
  return *match;
}

bool Logins::admittedLately(const std::string& credentials) const {
  bool known = false;
  for (const std::string& recent : _recent) {
    known |= sameText(recent, credentials);
  }
  return known;
}

void Logins::remember(std::string credentials) {
  if (_recent.size() == kRecentLogins) {
    _recent.pop_front();
  }
  _recent.push_back(std::move(credentials));
}

bool Logins::admits(std::string_view user, std::string_view password) {
  std::string credentials(user);
  // The separator keeps "ab" with "c" apart from "a" with "bc".
  credentials += '\0';
  credentials += password;
  if (admittedLately(credentials)) {
    return true;
  }
  bool found = false;
  const Login& login = loginOf(user, found);
  // found is tested last, so that the hash is computed for an unknown user too.
  const bool right = sameText(hashed(password, login.hash), login.hash) && found;
  if (right) {
    remember(std::move(credentials));
  }
  return right;
}

}  // namespace http
