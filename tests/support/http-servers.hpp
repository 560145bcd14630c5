// Real web servers for engine tests, on free loopback ports: nginx serving a
// directory, and the fault server (fault-server.py) that injects per-path
// faults and records every request. Each server lives as long as its
// object; a test whose server is not running() fails with its failure()
// through REQUIRE_SERVER.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

namespace test_support {

// No proxy variables and TZ=UTC for this process and the servers it starts.
void use_test_network_environment();

// One child process that the object started; stopped with it.
class child_process_t {
 public:
  child_process_t() = default;
  child_process_t(const child_process_t&) = delete;
  child_process_t& operator=(const child_process_t&) = delete;
  ~child_process_t() { stop(); }

  // Starts the program (`what` names it in failures) with standard input a
  // pipe that stays open while it runs and standard output and error in
  // out_file and err_file, then waits until ready() holds. No fixed time
  // is set for a loaded machine: the wait ends when the program exits or
  // cannot be run, and only a start hung for k_start_limit_seconds trips
  // it. On failure the child is stopped and failure() names the command,
  // how it ended and its standard error.
  bool start(const std::string& what, const std::vector<std::string>& argv, const boost::filesystem::path& out_file,
             const boost::filesystem::path& err_file, const std::function<bool()>& ready);
  void stop();
  bool running() const { return pid_ > 0; }
  // Whether the child has not exited yet; reaps it when it has.
  bool alive();
  int pid() const { return pid_; }
  const std::string& failure() const { return failure_; }

  static constexpr int k_start_limit_seconds = 240;

 private:
  // failure_ from the command line, the end and the standard error.
  void fail(const std::string& what, const std::vector<std::string>& argv, const std::string& end,
            const boost::filesystem::path& err_file);

  int pid_ = -1;
  int stdin_fd_ = -1;
  int status_ = 0;  // the wait status once alive() has reaped the child
  std::string failure_;
};

struct recorded_request_t {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // The serial number of the connection it came on (1 for the first).
  int connection = 0;

  // The first value of the header, names compared without case; "" if none.
  std::string header(const std::string& name) const;
  // Header names in the order sent.
  std::vector<std::string> header_names() const;
  // The request header lines the engine adds itself ("X-Vantu-Flags: CDN",
  // "Cache-Control", "Pragma", "Connection"), in the order sent.
  std::vector<std::string> own_lines() const;
};

class fault_server_t {
 public:
  // Serves the files below root; keeps its rules and log in work.
  fault_server_t(const boost::filesystem::path& root, const boost::filesystem::path& work);

  bool running() const { return process_.running(); }
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string address() const;
  // The rules as JSON text (see fault-server.py); replaces the earlier ones.
  void set_rules(const std::string& json);
  std::vector<recorded_request_t> requests() const;
  void clear_requests();

 private:
  boost::filesystem::path rules_;
  boost::filesystem::path log_;
  child_process_t process_;
  std::string failure_;
  int port_ = 0;
};

class nginx_server_t {
 public:
  // Serves the files below root, with its configuration, pid, logs and
  // temporary files in work, on the port given or else on a free one; with
  // a connection limit above 0, at most that many connections of one client
  // address have a request served at a time, the others get 503.
  nginx_server_t(const boost::filesystem::path& root, const boost::filesystem::path& work, int port = 0,
                 int connection_limit = 0);

  bool running() const { return process_.running(); }
  const std::string& failure() const { return failure_; }
  int port() const { return port_; }
  std::string address() const;
  // One line per request: the connection's serial number, the request line
  // and the reply's status. nginx writes a line after the reply has gone out, so this holds
  // every request whose reply a client has received, and waits until the
  // log holds at least min_lines (only a log that stays short for
  // child_process_t::k_start_limit_seconds ends the wait earlier).
  std::string access_log(size_t min_lines = 0) const;

 private:
  boost::filesystem::path work_;
  child_process_t process_;
  std::string failure_;
  int port_ = 0;
  mutable int marks_ = 0;
};

// A port of 127.0.0.1 that was free a moment ago.
int free_loopback_port();
// Whether something accepts connections on the loopback port now.
bool port_answers(int port);

// True only with VTUPD_ALLOW_MISSING_SERVERS=1 in the environment, for a
// machine without nginx or Python: a broken set-up must not pass unseen.
bool missing_servers_allowed();

}  // namespace test_support

// In a test body or SetUp: unless the server started (ok), fails the test
// with the server's start-up error, or skips it with that error when
// missing servers are allowed.
#define REQUIRE_SERVER(ok, failure)                                                    \
  do {                                                                                 \
    if (!(ok)) {                                                                       \
      if (test_support::missing_servers_allowed()) GTEST_SKIP() << (failure);          \
      FAIL() << (failure) << " (VTUPD_ALLOW_MISSING_SERVERS=1 turns this into a skip)"; \
    }                                                                                  \
  } while (0)
