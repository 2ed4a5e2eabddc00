#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace http {

// The most users a logins file may name, and the longest line it may have.
inline constexpr std::size_t kMaxLogins = 1024;
inline constexpr std::size_t kMaxLoginLine = 1024;

// The users allowed in over HTTP basic authentication, read from a file of
// "user:hash" lines, where hash is a crypt(3) hash (bcrypt "$2b$", SHA-512
// "$6$", yescrypt "$y$", ...). Empty lines and lines starting with # are
// skipped. Used on one thread only: the HTTP thread.
class Logins {
 public:
  // Reads the file. Throws HttpError naming the file and the line at fault;
  // the error never holds a hash.
  explicit Logins(const std::string& path);

  // Whether user and password make a valid login. A wrong user costs one hash
  // computation with the first user's hash settings, as a wrong password
  // does, so the time taken does not tell which was wrong. A login that was
  // right lately is known again without computing its hash.
  bool admits(std::string_view user, std::string_view password);

 private:
  struct Login {
    std::string user;
    std::string hash;
  };

  // The login of user; the first one's, with found false, when none is.
  const Login& loginOf(std::string_view user, bool& found) const;
  bool admittedLately(const std::string& credentials) const;
  void remember(std::string credentials);

  std::vector<Login> _logins;
  // The last logins that were right, "user\0password", newest last.
  std::deque<std::string> _recent;
};

}  // namespace http
