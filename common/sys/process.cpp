/*
 * Runs a child until it ends or its time limit passes, collecting its output through a pipe.
 * RunProcess spawns it in a process group of its own, reads until the output ends or the deadline
 * comes, then reaps it under the same deadline; DescribeExit turns the result into text. A timeout
 * still returns a result, with `timed_out` set.
 */
#include "common/sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace varnu::sys {
namespace {

// Output beyond this is read and dropped: a chatty child cannot fill our memory.
constexpr size_t kMaxOutput = 1u << 20;

}  // namespace

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, std::chrono::milliseconds limit, Output output) {
  if (argv.empty()) return Status::Error("no program to run");
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return Status::Error(std::string("pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  if (output == Output::kMerged) posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a timeout also ends whatever the child started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Without the reset the child would inherit our mask: after HandleTerminationSignals, SIGINT and
  // SIGTERM would be blocked in it too.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(pipefd[0]);
    return Status::Error("exec: " + argv[0] + ": " + std::strerror(rc));
  }

  ProcessResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  bool open = true;
  while (open) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // Waits at most a second, then works out the time left again: a limit of 2500 ms gives waits
    // of about 1000, 1000 and 500.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 is the end of the output: the last write end is closed. Our own copy was closed after the
    // spawn, or this would not come.
    if (n <= 0) {
      open = false;
      break;
    }
    // Reading goes on past the cap, since a child facing a full pipe would block until the limit.
    if (result.output.size() < kMaxOutput)
      result.output.append(buf, std::min(static_cast<size_t>(n), kMaxOutput - result.output.size()));
  }
  ::close(pipefd[0]);
  // The output may end before the child does (it closed it, or left it to a grandchild):
  // the limit still holds for the wait.
  int status = 0;
  for (;;) {
    // After a kill the wait may block, as the child is about to end. Before that it only looks,
    // every 5 ms, so that the deadline can be checked.
    const pid_t w = ::waitpid(pid, &status, result.timed_out ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0 && std::chrono::steady_clock::now() >= deadline) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
    } else if (w == 0) {
      ::usleep(5000);
    }
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string DescribeExit(const ProcessResult& r) {
  if (r.signal == SIGKILL) return "signal: killed";
  if (r.signal != 0) return std::string("signal: ") + ::strsignal(r.signal);
  return "exit status " + std::to_string(r.exit_code);
}

}  // namespace varnu::sys
