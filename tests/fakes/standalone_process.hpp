#pragma once
// Starts a stand-alone fake program for end-to-end tests and learns its address from the
// "listening on <url>" line it prints.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vyr::fakes {

class StandaloneProcess {
 public:
  // Runs `program` with `args`; check started() for success.
  StandaloneProcess(const std::string& program, const std::vector<std::string>& args);
  ~StandaloneProcess();
  StandaloneProcess(const StandaloneProcess&) = delete;
  StandaloneProcess& operator=(const StandaloneProcess&) = delete;

  bool started() const { return !url_.empty(); }
  const std::string& url() const { return url_; }
  // Everything the program printed before its address (usage texts, failures).
  const std::string& output() const { return output_; }
  // Sends SIGTERM and waits; returns the exit status (-1 when it did not exit normally).
  int stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
  std::string output_;
};

}  // namespace vyr::fakes
