// A child process for tests that need a second (or third) process: started
// with arguments, read line by line from its standard output, written to on
// its standard input, killed or waited for. It inherits OSTREL_ROOT.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace ostrel::testing {

class ChildProcess {
 public:
  // `program` is a full path; argv[0] is set to it.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Next line of output without its newline; "" on end of output or after
  // `timeoutMs` of real time.
  std::string ReadLine(int timeoutMs = 10000);
  void Write(const std::string& text);
  void CloseInput();
  void Kill();  // SIGKILL, then reaps
  // Waits for the exit; returns the exit code, or 128 + signal.
  int Wait();
  // Waits at most `timeoutMs` of real time for the exit (its event, through
  // a pidfd, not by polling); -1 when the child still runs then.
  int WaitFor(int timeoutMs);
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  std::string buffer_;
  bool reaped_ = false;
  int status_ = 0;
};

// Full path of a program built into the tests folder (next to the running test).
std::string TestProgram(const std::string& name);
// Full path of a program of the suite (the build's bin folder).
std::string SuiteProgram(const std::string& name);
// Everything a shell command line writes to its standard output ("" when it
// cannot be started), for a program whose every word is to be checked.
std::string ShellOutput(const std::string& command);

}  // namespace ostrel::testing
