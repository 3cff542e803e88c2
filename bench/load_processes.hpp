// The process plumbing of the benchmarks' load clients: the connections are
// spread over several forked processes, each told what to do through a
// control pipe and answering through a result pipe, one line at a time.
// Times are taken on the machine's real-time clock, shared by the processes
// and the server.
#pragma once

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace load {

inline double realtime() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

inline void write_all(int fd, const std::string& s) {
  const char* p = s.data();
  std::size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

inline bool read_line(FILE* f, std::string& line) {
  line.clear();
  int ch;
  while ((ch = std::fgetc(f)) != EOF) {
    if (ch == '\n') return true;
    line.push_back(static_cast<char>(ch));
  }
  return !line.empty();
}

struct Children {
  std::vector<int> ctl;     // write ends of the control pipes
  std::vector<FILE*> res;   // read ends of the result pipes
  std::vector<pid_t> pids;
  int ok = 0, failed = 0;   // connections, once reported

  // Each child first reports "C <ok> <failed>" once its connections are up;
  // prints "CONNECTED <ok> <failed>" with the sums.
  bool await_connected() {
    std::string line;
    for (FILE* f : res) {
      if (!read_line(f, line) || line[0] != 'C') return false;
      int a = 0, b = 0;
      std::sscanf(line.c_str(), "C %d %d", &a, &b);
      ok += a;
      failed += b;
    }
    std::printf("CONNECTED %d %d\n", ok, failed);
    std::fflush(stdout);
    return true;
  }

  void send_all(const std::string& text) {
    for (int fd : ctl) write_all(fd, text);
  }

  void wait_all() {
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
  }
};

// Forks `procs` children; child i runs child_main(i, control fd, result fd)
// and never returns here.
template <class F>
bool fork_children(int procs, F child_main, Children& out) {
  for (int i = 0; i < procs; ++i) {
    int c[2], r[2];
    if (pipe(c) != 0 || pipe(r) != 0) return false;
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      close(c[1]);
      close(r[0]);
      std::_Exit(child_main(i, c[0], r[1]));
    }
    close(c[0]);
    close(r[1]);
    out.ctl.push_back(c[1]);
    out.res.push_back(fdopen(r[0], "r"));
    out.pids.push_back(pid);
  }
  return true;
}

}  // namespace load
