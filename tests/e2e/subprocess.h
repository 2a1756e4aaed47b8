// Runs a program of the build as a child process and collects its output.
#pragma once
#include <signal.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

struct run_result {
  int status = -1;     // exit status, or -1 when killed by a signal
  int signal = 0;      // the signal that ended it
  std::string out;     // standard output
  std::string err;     // standard error
};

struct run_options {
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset_env;      // removed from the environment
  std::string stdin_data;                  // fed on standard input, then closed
  // Sent to the child once standard error contains this text.
  std::string signal_when_err_has;
  int signal_to_send = SIGINT;
  int timeout_seconds = 60;                // the child is killed after this
  int signal_after_ms = -1;                // signal_to_send this long after the start; -1 = never
};

// Path of a program in the build directory ($LORV_BIN).
std::string bin_path(const std::string &name);

// Runs argv[0] (a path) with the arguments.
run_result run_program(const std::vector<std::string> &argv, const run_options &opt = {});

// A fresh temporary directory, removed by the destructor.
struct temp_dir {
  temp_dir();
  ~temp_dir();
  std::string path;
  std::string file(const std::string &name) const { return path + "/" + name; }
};

// The words of a command line written with single spaces.
std::vector<std::string> split_args(const std::string &args);

void write_file(const std::string &path, const std::string &data);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
