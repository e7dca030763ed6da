/*
 * Resolves a host and tries its addresses in order until one connects. Each connect is started
 * without blocking and then polled, so the timeout applies to each address separately; the last
 * error recorded goes into the returned message.
 */
#include "common/sys/tcp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace varnu::sys {

Result<int> DialTcp(const std::string& host, const std::string& port, std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  if (const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Status::Error("resolve " + host + ": " + ::gai_strerror(rc));
  std::string last_error = "no address";
  for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    bool ok = ::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    // A non-blocking connect normally ends here: the attempt goes on in the kernel, and poll tells
    // when it is over.
    if (!ok && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // Writable only means that the attempt ended; SO_ERROR tells whether it succeeded.
        ok = err == 0;
        if (!ok) last_error = std::strerror(err);
      } else {
        last_error = "BadTimeout";
      }
    } else if (!ok) {
      last_error = std::strerror(errno);
    }
    if (ok) {
      ::freeaddrinfo(res);
      return fd;
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return Status::Error("connect " + host + ":" + port + ": " + last_error);
}

}  // namespace varnu::sys
