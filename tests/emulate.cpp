// emulate COMMAND...: runs one binary of a cross build under its user-mode
// emulator (COMMAND is the emulator, its options, the binary and the
// binary's arguments) so that, seen from a test, it behaves as the binary
// would natively. A host tool: built with the host's compiler, for the
// emulated/ folder of a cross build (cmake/emulator.cmake).
//
// Two things differ when the emulator is started directly:
//   - A target that ends by a signal that dumps core (an abort) makes qemu
//     write "qemu: uncaught target signal 6 (Aborted) - core dumped" on
//     standard error, which the target never wrote. When standard error is a
//     regular file, that last line is cut off again once the emulator has
//     ended. (On a pipe or a terminal it stays.)
//   - The status: this process ends as the emulator ended, by the same exit
//     status or by the same signal (without a core file of its own).
//
// Standard input, output and error are the emulator's own, untouched, so
// their order and kind (terminal, pipe, file) are as in a native run. A
// stopping signal sent to this process by another process is passed on to
// the emulator; one from the terminal reaches the emulator directly, as it
// is in the same process group, and is not passed on a second time.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const int kForwarded[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM};
volatile sig_atomic_t child = 0;

void forward(int sig, siginfo_t* info, void*) {
  // si_code <= 0: sent by a process (kill, sigqueue, tgkill); above 0 the
  // kernel sent it (the terminal), to the whole process group.
  if (info->si_code <= 0 && child > 0) kill(child, sig);
}

bool dumpsCore(int sig) {
  switch (sig) {
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGQUIT:
    case SIGSEGV:
    case SIGSYS:
    case SIGTRAP:
    case SIGXCPU:
    case SIGXFSZ:
      return true;
    default:
      return false;
  }
}

// Cuts the emulator's report of the target's fatal signal off the end of
// standard error, when that is a regular file that ends in it.
void dropEmulatorReport(int sig) {
  struct stat st;
  if (fstat(2, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return;
  char tail[512];
  off_t n = st.st_size < off_t{sizeof tail} ? st.st_size : off_t{sizeof tail};
  off_t at = st.st_size - n;
  // Standard error is mostly open for writing only: read it through a
  // descriptor of its own.
  int fd = open("/proc/self/fd/2", O_RDONLY);
  if (fd < 0) return;
  ssize_t got = pread(fd, tail, static_cast<size_t>(n), at);
  close(fd);
  if (got != n) return;
  std::string text(tail, static_cast<size_t>(n));
  if (text.back() != '\n') return;
  size_t start = text.rfind('\n', text.size() - 2);
  start = start == std::string::npos ? 0 : start + 1;
  std::string line = text.substr(start);
  std::string head = "qemu: uncaught target signal " + std::to_string(sig) + " (";
  std::string end = ") - core dumped\n";
  if (line.compare(0, head.size(), head) != 0 || line.size() < head.size() + end.size() ||
      line.compare(line.size() - end.size(), end.size(), end) != 0)
    return;
  off_t size = at + static_cast<off_t>(start);
  if (ftruncate(2, size) == 0) lseek(2, size, SEEK_SET);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: emulate EMULATOR [OPTION...] BINARY [ARGUMENT...]\n");
    return 2;
  }
  sigset_t forwarded, old;
  sigemptyset(&forwarded);
  for (int s : kForwarded) sigaddset(&forwarded, s);
  sigprocmask(SIG_BLOCK, &forwarded, &old);
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("emulate: fork");
    return 127;
  }
  if (pid == 0) {
    sigprocmask(SIG_SETMASK, &old, nullptr);
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "emulate: cannot run %s: %s\n", argv[1], std::strerror(errno));
    _exit(127);
  }
  child = pid;
  for (int s : kForwarded) {
    struct sigaction was;
    sigaction(s, nullptr, &was);
    if (was.sa_handler == SIG_IGN) continue;  // ignored by the emulator as well
    struct sigaction sa = {};
    sa.sa_sigaction = forward;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, nullptr);
  }
  sigprocmask(SIG_SETMASK, &old, nullptr);

  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      std::perror("emulate: waitpid");
      return 127;
    }
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  int sig = WTERMSIG(status);
  if (dumpsCore(sig)) dropEmulatorReport(sig);
  struct rlimit none = {0, 0};
  setrlimit(RLIMIT_CORE, &none);
  signal(sig, SIG_DFL);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, sig);
  sigprocmask(SIG_UNBLOCK, &just, nullptr);
  raise(sig);
  return 128 + sig;
}
