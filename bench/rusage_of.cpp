// Peak resident memory and processor time of one run of a program, as /usr/bin/time -v reports
// them, but from a spawner small enough not to count: a child's peak starts from the memory of
// the process it was forked from, so a large spawner (a Python driver, say) would set the figure.
//   rusage_of [-stop SECONDS] -- COMMAND...
// COMMAND's output is discarded. -stop interrupts COMMAND (SIGINT, as Ctrl-C does) after SECONDS;
// otherwise it runs to its end. Prints max_rss_kib=N cpu_us=N (user plus system).
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  double stop = 0;
  int i = 1;
  for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    if (std::strcmp(argv[i], "-stop") == 0 && i + 1 < argc) stop = std::atof(argv[++i]);
  }
  if (i + 1 >= argc) {
    std::fprintf(stderr, "usage: rusage_of [-stop SECONDS] -- COMMAND...\n");
    return 2;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[i + 1], argv + i + 1);
    _exit(127);
  }
  if (stop > 0) {
    timespec pause{static_cast<time_t>(stop),
                   static_cast<long>((stop - static_cast<long>(stop)) * 1e9)};
    while (nanosleep(&pause, &pause) != 0) {
    }
    kill(pid, SIGINT);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) {
    std::perror("rusage_of: wait4");
    return 1;
  }
  const long cpu_us = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1'000'000L +
                      usage.ru_utime.tv_usec + usage.ru_stime.tv_usec;
  std::printf("max_rss_kib=%ld cpu_us=%ld\n", usage.ru_maxrss, cpu_us);
  return 0;
}
