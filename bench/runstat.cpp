// Runs one command and reports what it cost: wall time, user and system CPU time and peak resident
// memory, all measured on the command's own process (wait4), not on whoever started it.
//
//   nusk_runstat REPORT_FILE COMMAND [ARGS...]
//
// Standard input, output and error are handed to the command unchanged. REPORT_FILE receives one
// line: "wall_ns user_us system_us maxrss_kb exit_code" (exit_code is 128+N for a signal N).
// The command is started with fork from this small process, so its peak memory figure does not
// carry the memory of the program that launched the measurement.
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

long long nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

long long micros(const timeval& tv) { return static_cast<long long>(tv.tv_sec) * 1'000'000LL + tv.tv_usec; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s REPORT_FILE COMMAND [ARGS...]\n", argv[0]);
    return 125;
  }
  const long long start = nowNs();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return 125;
  }
  if (pid == 0) {
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "exec %s: %s\n", argv[2], std::strerror(errno));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("wait4");
      return 125;
    }
  }
  const long long wall = nowNs() - start;
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  FILE* report = std::fopen(argv[1], "w");
  if (!report) {
    std::perror(argv[1]);
    return 125;
  }
  std::fprintf(report, "%lld %lld %lld %ld %d\n", wall, micros(usage.ru_utime), micros(usage.ru_stime), usage.ru_maxrss,
               code);
  std::fclose(report);
  return code;
}
