#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http {

// Whether address, dotted IPv4, is a loopback address (127.0.0.0/8).
bool isLoopbackAddress(const std::string& address);

// Whether a server listening on a loopback address answers a request whose
// Host field is host: a loopback name or address (localhost, 127.x.y.z,
// [::1]) or one of allowed, compared without case, each with or without a
// port. A page from elsewhere that a local browser opens names its own host,
// and gets no answer however its name resolves.
bool loopbackHostAllowed(std::string_view host, const std::vector<std::string>& allowed);

}  // namespace http
