// Runs a program of the build as a child process and collects its output.
#include "tests/e2e/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

// Starts a child with its three standard streams on pipes and serves all of them from one poll
// loop until both output pipes reach their end, then reaps the child and reports its exit status
// or signal. Around that sit the helpers a test needs to prepare and inspect a run: program paths,
// a scratch directory, whole-file reads and writes, and splitting of an argument string.
extern char **environ;

std::string bin_path(const std::string &name) {
  const char *dir = getenv("LORV_BIN");
  return std::string(dir ? dir : ".") + "/" + name;
}

run_result run_program(const std::vector<std::string> &argv, const run_options &opt) {
  run_result r;
  int in[2], out[2], err[2];
  if (pipe(in) || pipe(out) || pipe(err)) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // The originals must go once duplicated: if the child kept its own copy of in[1], its standard
    // input would never reach end of file.
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
    for (const auto &name : opt.unset_env) unsetenv(name.c_str());
    for (const auto &kv : opt.env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    // Reached only when execv fails, so the caller sees status 127. _exit skips the exit handlers
    // and buffered output inherited from the parent.
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  // With the write ends closed here, read returns 0 once the child's side has closed them, which
  // is what ends the loop.
  close(err[1]);
  // Standard input is written from the loop below so that a large input
  // cannot deadlock against a child that writes a lot first.
  size_t in_pos = 0;
  int in_fd = in[1];
  if (opt.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  } else {
    fcntl(in_fd, F_SETFL, O_NONBLOCK);
  }
  bool signalled = false;
  time_t deadline = time(nullptr) + opt.timeout_seconds;
  struct timespec started;
  clock_gettime(CLOCK_MONOTONIC, &started);
  int open_fds = 2;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (open_fds > 0) {
    struct pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out[0], POLLIN, 0};
    if (err_open) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int wait_ms = 200;
    if (!signalled && opt.signal_after_ms >= 0) {
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      long elapsed = (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
      if (elapsed >= opt.signal_after_ms) {
        kill(pid, opt.signal_to_send);
        signalled = true;
      } else if (opt.signal_after_ms - elapsed < wait_ms) {
        // Shortens the wait so the signal is not late: with signal_after_ms 250 the first poll
        // waits up to 200 ms, the next about 50.
        wait_ms = (int)(opt.signal_after_ms - elapsed);
      }
    }
    int pr = poll(fds, n, wait_ms);
    if (time(nullptr) > deadline) {
      kill(pid, SIGKILL);
      break;
    }
    if (pr <= 0) continue;
    for (int i = 0; i < n; i++) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, opt.stdin_data.data() + in_pos, opt.stdin_data.size() - in_pos);
        if (w > 0) in_pos += (size_t)w;
        // Any error but a full pipe gives up the remaining input, so the descriptor is closed
        // below instead of being polled again.
        if (w < 0 && errno != EAGAIN) in_pos = opt.stdin_data.size();
        if (in_pos >= opt.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t got = read(fds[i].fd, buf, sizeof(buf));
      if (got <= 0) {
        if (fds[i].fd == out[0]) out_open = false;
        else err_open = false;
        open_fds--;
        continue;
      }
      (fds[i].fd == out[0] ? r.out : r.err).append(buf, (size_t)got);
      // Searches all the text so far, not just this piece, because the wanted text may be split
      // over two reads. The flag is shared with the timed signal, so at most one of them is sent.
      if (!signalled && !opt.signal_when_err_has.empty() &&
          r.err.find(opt.signal_when_err_has) != std::string::npos) {
        kill(pid, opt.signal_to_send);
        signalled = true;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.signal = WTERMSIG(status);
  }
  return r;
}

temp_dir::temp_dir() {
  char tmpl[] = "/tmp/lorv-e2e-XXXXXX";
  char *p = mkdtemp(tmpl);
  path = p ? p : "/tmp";
}

temp_dir::~temp_dir() {
  // When mkdtemp fails, path is plain /tmp, which this prefix test keeps from being deleted.
  if (path.rfind("/tmp/lorv-e2e-", 0) == 0) {
    std::string cmd = "rm -rf '" + path + "'";
    if (system(cmd.c_str())) {
    }
  }
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream f(path, std::ios::binary);
  f << data;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool file_exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

std::vector<std::string> split_args(const std::string &args) {
  std::vector<std::string> v;
  size_t i = 0;
  while (i < args.size()) {
    size_t j = args.find(' ', i);
    if (j == std::string::npos) j = args.size();
    // Skips empty words, so "a  b" with two spaces still gives a and b.
    if (j > i) v.push_back(args.substr(i, j - i));
    i = j + 1;
  }
  return v;
}
