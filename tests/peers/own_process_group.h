// For programs that start a whole gateway from a terminal (the demo, the soak): the work
// runs in a child in a process group of its own, so that the terminal's Ctrl-C reaches
// only the parent, which passes it on as one SIGTERM; the child then stops everything it
// started, in order, and cleans up. Without this every daemon and peer would get the
// Ctrl-C at once and the supervisors would start them again.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

namespace varnu::testing {

inline std::atomic<bool> parent_stop_requested{false};

inline std::atomic<bool> parent_quit_requested{false};

// Gives `work`'s exit status (1 when it ended by a signal). With `pass_quit`, SIGQUIT
// (Ctrl-\ at a terminal) reaches the child as SIGQUIT too, for it to handle (the demo shows the status).
inline int RunInOwnProcessGroup(const std::function<int()>& work, bool pass_quit = false) {
  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    ::setpgid(0, 0);
    std::exit(work());
  }
  signal(SIGINT, [](int) { parent_stop_requested = true; });
  signal(SIGTERM, [](int) { parent_stop_requested = true; });
  if (pass_quit) signal(SIGQUIT, [](int) { parent_quit_requested = true; });
  int status = 0;
  bool forwarded = false;
  for (;;) {
    if (::waitpid(child, &status, WNOHANG) == child) break;
    if (parent_quit_requested.exchange(false)) ::kill(child, SIGQUIT);
    if (parent_stop_requested && !forwarded) {
      ::kill(child, SIGTERM);
      forwarded = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace varnu::testing
