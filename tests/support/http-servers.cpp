/*
 * Starts web servers as child processes of a test, waits until they really serve, and reads back
 * what they logged. child_process_t does the fork, the exec, the readiness wait and the stopping;
 * the two server classes hand it a command line and a readiness check, and take over its failure
 * text when a start fails. After that, test and server share files in the work directory: rules go
 * in, request and access logs come out. An address is of use only when the constructor has left
 * the server running.
 */
#include "support/http-servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace test_support {

// Changes the whole process, so the server constructors call it before they fork: the child then
// inherits the environment.
void use_test_network_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "ftp_proxy", "FTP_PROXY"})
    unsetenv(name);
  setenv("TZ", "UTC", 1);
  // localtime_r need not look at TZ again, so the new zone is applied here.
  tzset();
}

// Returns true with the child alive and its input pipe held in stdin_fd_; each false return leaves
// no child and a text in failure_.
bool child_process_t::start(const std::string& what, const std::vector<std::string>& argv, const fs::path& out_file,
                            const fs::path& err_file, const std::function<bool()>& ready) {
  // An object holds one child at most: a former one must end before its pid and pipe are
  // overwritten.
  stop();
  failure_.clear();
  // -1 marks a descriptor that was not opened, so the error path closes just those that exist.
  int in_pipe[2] = {-1, -1};
  // Carries the child's errno when exec fails; closed by a successful exec.
  int exec_pipe[2] = {-1, -1};
  // O_TRUNC drops the output of an earlier start, so ready() and the failure text see this run
  // alone.
  const int out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err_fd = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0 || err_fd < 0 || pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(exec_pipe, O_CLOEXEC) != 0) {
    // Saved first, because close() may change errno.
    const std::string reason = std::strerror(errno);
    for (int fd : {out_fd, err_fd, in_pipe[0], in_pipe[1], exec_pipe[0], exec_pipe[1]})
      if (fd >= 0) close(fd);
    fail(what, argv, "could not be given its pipes and output files: " + reason, fs::path());
    return false;
  }
  // Built before the fork, so the child has no memory to allocate. The pointers lead into argv,
  // which stays unchanged meanwhile.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 lack the close-on-exec flag: of the descriptors opened here, just 0,
    // 1 and 2 reach the program.
    dup2(in_pipe[0], 0);
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    execvp(args[0], args.data());
    // execvp returns only when it has failed; its errno then goes to the parent through the pipe.
    const int error = errno;
    if (write(exec_pipe[1], &error, sizeof error) < 0) _exit(126);
    _exit(127);
  }
  const int fork_error = errno;
  // The parent's copy of the pipe's write end must go too, or the read below would never meet the
  // end of file after a successful exec.
  for (int fd : {out_fd, err_fd, in_pipe[0], exec_pipe[1]}) close(fd);
  if (pid < 0) {
    close(in_pipe[1]);
    close(exec_pipe[0]);
    fail(what, argv, std::string("could not be forked: ") + std::strerror(fork_error), fs::path());
    return false;
  }
  // Held open until stop(), so the child does not meet an end of file on its standard input.
  stdin_fd_ = in_pipe[1];
  pid_ = pid;
  int exec_error = 0;
  ssize_t n;
  // Blocks until the exec is decided: 0 bytes mean it succeeded and closed the pipe, a whole int
  // is the child's errno. A read broken off by a signal is repeated.
  while ((n = read(exec_pipe[0], &exec_error, sizeof exec_error)) < 0 && errno == EINTR) {
  }
  close(exec_pipe[0]);
  if (n == static_cast<ssize_t>(sizeof exec_error)) {
    stop();
    fail(what, argv, std::string("cannot be run: ") + std::strerror(exec_error), err_file);
    return false;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(k_start_limit_seconds);
  for (;;) {
    // Asked before alive(), so a true answer counts only if the child outlived it. The other way
    // round, a child that exits between the two calls could pass as started.
    const bool is_ready = ready();
    if (!alive()) {
      const std::string end = WIFEXITED(status_)     ? "exited with code " + std::to_string(WEXITSTATUS(status_))
                              : WIFSIGNALED(status_) ? "was ended by signal " + std::to_string(WTERMSIG(status_))
                                                     : "ended";
      // alive() has already reaped the child and set pid_ to -1, so the stop() that follows merely
      // closes the input pipe.
      fail(what, argv, end, err_file);
      stop();
      return false;
    }
    if (is_ready) return true;
    if (std::chrono::steady_clock::now() > limit) {
      stop();
      fail(what, argv, "was not ready after " + std::to_string(k_start_limit_seconds) + " s and was stopped",
           err_file);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// For example, "nginx did not start: `/usr/sbin/nginx -p ...` exited with code 1; its standard
// error: ...". An empty err_file means there is no output to read.
void child_process_t::fail(const std::string& what, const std::vector<std::string>& argv, const std::string& end,
                           const fs::path& err_file) {
  std::string command;
  for (const std::string& arg : argv) command += (command.empty() ? "" : " ") + arg;
  std::string err = err_file.empty() ? std::string() : read_file(err_file);
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  // The end of a long trace holds the reason.
  const size_t keep = 4000;
  // An error text of 5000 bytes becomes "..." and its last 4000.
  if (err.size() > keep) err = "..." + err.substr(err.size() - keep);
  failure_ = what + " did not start: `" + command + "` " + end + "; its standard error: " +
             (err.empty() ? "(empty)" : err);
}

// running() only looks at pid_, so an exit goes unnoticed there until this has been called.
bool child_process_t::alive() {
  if (pid_ <= 0) return false;
  // With WNOHANG, waitpid gives 0 while the child still runs and its pid once it has been reaped.
  if (waitpid(pid_, &status_, WNOHANG) != pid_) return true;
  // A reaped pid can be given to another process, so it must not be signalled any more.
  pid_ = -1;
  return false;
}

// Asks with SIGTERM, waits up to 50 times 20 ms, about one second, then kills. Calling it again
// does nothing, and failure_ is left alone, so callers may set it before or after.
void child_process_t::stop() {
  if (stdin_fd_ >= 0) close(stdin_fd_);
  stdin_fd_ = -1;
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  // Waits without a limit, since SIGKILL cannot be ignored; this leaves no zombie behind.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// A header sent with an empty value gives the same "" as one that is absent.
std::string recorded_request_t::header(const std::string& name) const {
  for (const auto& h : headers)
    if (boost::iequals(h.first, name)) return h.second;
  return "";
}

std::vector<std::string> recorded_request_t::header_names() const {
  std::vector<std::string> names;
  for (const auto& h : headers) names.push_back(h.first);
  return names;
}

// The prefix is matched without regard to case, the three other names exactly: "cache-control"
// would be left out.
std::vector<std::string> recorded_request_t::own_lines() const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (boost::istarts_with(h.first, "X-Vantu-") || h.first == "Cache-Control" || h.first == "Pragma" ||
        h.first == "Connection")
      out.push_back(h.first + ": " + h.second);
  return out;
}

// Binding to port 0 lets the kernel choose, and getsockname tells its choice; 0 is returned on
// failure. The port is free again after the close, so another program may take it before the
// caller does.
int free_loopback_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t length = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// The kernel completes the connection as soon as a socket listens, even before the server accepts
// it.
bool port_answers(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// The server picks its own port and prints it, so none has to be reserved beforehand. After a
// failed start port_ stays 0.
fault_server_t::fault_server_t(const fs::path& root, const fs::path& work)
    : rules_(work / "fault-rules.json"), log_(work / "fault-requests.log") {
  use_test_network_environment();
  const std::string script = std::string(VTUPD_TESTS_DIR) + "/support/fault-server.py";
  const fs::path out = work / "fault-server.out";
  // Ready once it has printed its port: it listens from then on.
  if (!process_.start("the fault server",
                      {"python3", script, "--root", root.string(), "--rules", rules_.string(), "--log", log_.string()},
                      out, work / "fault-server.err",
                      [&] { return read_file(out).find('\n') != std::string::npos; })) {
    failure_ = process_.failure();
    return;
  }
  const std::string text = read_file(out);
  const std::string line = text.substr(0, text.find('\n'));
  // atoi gives 0 for a line that is not a number, which the check below reports as no port.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) {
    failure_ = "the fault server printed no port: " + line;
    process_.stop();
  }
}

std::string fault_server_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

void fault_server_t::set_rules(const std::string& json) {
  // Written beside and renamed, so the server never reads half a file.
  const fs::path next = rules_.string() + ".next";
  write_file(next, json);
  // Both names lie in one directory, hence on one file system, where a rename replaces the old
  // file in a single step.
  fs::rename(next, rules_);
}

// Each REQUEST line opens a record, and the CONNECTION and HEADER lines after it fill in the
// latest one; those before the first REQUEST are skipped.
std::vector<recorded_request_t> fault_server_t::requests() const {
  std::vector<recorded_request_t> out;
  std::istringstream lines(read_file(log_));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab1 = line.find('\t');
    // In "HEADER\tHost\tx" the tabs are at 6 and 11, so the name is the 4 characters from 7 and
    // the value starts at 12. Later tabs stay in the value.
    const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (boost::starts_with(line, "REQUEST\t") && tab2 != std::string::npos) {
      out.push_back({line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1), {}});
    } else if (boost::starts_with(line, "CONNECTION\t") && !out.empty()) {
      out.back().connection = std::atoi(line.c_str() + tab1 + 1);
    } else if (boost::starts_with(line, "HEADER\t") && tab2 != std::string::npos && !out.empty()) {
      out.back().headers.emplace_back(line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1));
    }
  }
  return out;
}

void fault_server_t::clear_requests() {
  boost::system::error_code ec;
  // The error code overload keeps a log that does not exist yet from throwing.
  fs::remove(log_, ec);
}

// A given port gets one attempt, a free one up to five.
nginx_server_t::nginx_server_t(const fs::path& root, const fs::path& work, int port, int connection_limit)
    : work_(work / "nginx") {
  use_test_network_environment();
  const char* binary = "/usr/sbin/nginx";
  if (!fs::exists(binary)) {
    failure_ = "nginx is not installed (tools/setup.sh installs it)";
    return;
  }
  // nginx creates the last directory of each temporary path itself, but not its parents.
  fs::create_directories(work_ / "temp");
  const std::string w = work_.string();
  // Running as root (as in CI), nginx would hand its workers to "nobody",
  // who cannot read a test's directories: keep them with the current user.
  std::string user_line;
  if (geteuid() == 0) {
    const passwd* pw = getpwuid(geteuid());
    const group* gr = getgrgid(getegid());
    if (pw != nullptr && gr != nullptr) user_line = std::string("user ") + pw->pw_name + " " + gr->gr_name + ";\n";
  }
  const std::string pid_file = w + "/nginx.pid";
  // The zone belongs in the http block and the limit in the server block, hence two strings;
  // without a limit both are empty.
  const std::string limit_zone =
      connection_limit > 0 ? "  limit_conn_zone $binary_remote_addr zone=per_client:1m;\n" : "";
  const std::string limit =
      connection_limit > 0 ? "    limit_conn per_client " + std::to_string(connection_limit) + ";\n" : "";
  // A free port can be taken before nginx binds it: then another one.
  for (int attempt = 0; attempt < (port > 0 ? 1 : 5) && !process_.running(); ++attempt) {
    port_ = port > 0 ? port : free_loopback_port();
    // "daemon off" keeps nginx in the forked process, so pid_ is its master and stop() reaches it.
    // The single worker is what access_log() relies on for the order of lines.
    write_file(work_ / "nginx.conf",
               user_line + "worker_processes 1;\ndaemon off;\npid " + pid_file + ";\nerror_log " + w +
                   "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
                   "  default_type application/octet-stream;\n  sendfile on;\n"
                   "  log_format conn '$connection $request $status';\n  access_log " + w + "/access.log conn;\n" +
                   limit_zone +
                   "  client_body_temp_path " + w + "/temp/body;\n  proxy_temp_path " + w + "/temp/proxy;\n"
                   "  fastcgi_temp_path " + w + "/temp/fastcgi;\n  uwsgi_temp_path " + w + "/temp/uwsgi;\n"
                   "  scgi_temp_path " + w + "/temp/scgi;\n"
                   "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n" + limit + "    root " +
                   root.string() + ";\n    location / { }\n  }\n}\n");
    boost::system::error_code ec;
    fs::remove(pid_file, ec);
    // nginx writes its pid file once its sockets listen; the port answering
    // alone may be another program that took it.
    const bool started = process_.start(
        "nginx", {binary, "-p", w, "-e", w + "/error.log", "-c", w + "/nginx.conf"}, work_ / "stdout",
        work_ / "stderr",
        [&] { return read_file(pid_file) == std::to_string(process_.pid()) + "\n" && port_answers(port_); });
    // Only a taken port is worth another attempt; other errors would come back with any port.
    if (!started && process_.failure().find("Address already in use") == std::string::npos) break;
  }
  if (!process_.running()) failure_ = process_.failure();
}

std::string nginx_server_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

namespace {

// Lines holding this text are left out of access_log(), so a test must not request such a path
// itself.
const char* const k_log_mark = "/.vtupd-log-mark-";

// A GET of the target over a new connection, its reply read to the end.
void get_once(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // With HTTP/1.0 the server closes the connection after its reply, which ends the reading loop
  // below.
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    while (recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
  }
  close(fd);
}

}  // namespace

std::string nginx_server_t::access_log(size_t min_lines) const {
  // A stopped server can log no new mark, so the file is returned as it stands.
  if (!process_.running()) return read_file(work_ / "access.log");
  // nginx's one worker writes a request's line right after its reply and
  // serves the next event only then: once the line of a request sent now is
  // in, so is every request whose reply a client has had.
  const std::string mark = k_log_mark + std::to_string(++marks_);
  // No file need exist for the mark: nginx logs the request whatever its status.
  get_once(port_, mark);
  // Only a log that never fills trips the limit; lines still missing once
  // the mark is in belong to replies no client has had whole yet, and they
  // are waited for however slowly they come.
  const auto limit =
      std::chrono::steady_clock::now() + std::chrono::seconds(child_process_t::k_start_limit_seconds);
  for (;;) {
    std::istringstream lines(read_file(work_ / "access.log"));
    std::string text, line;
    size_t count = 0;
    bool marked = false;
    while (std::getline(lines, line)) {
      // Marks of this and earlier calls are neither returned nor counted, so min_lines refers to
      // the test's own requests.
      if (line.find(k_log_mark) != std::string::npos) {
        // The space after the number keeps mark 1 from being found in the line of mark 12.
        marked = marked || line.find(mark + " ") != std::string::npos;
        continue;
      }
      text += line + "\n";
      ++count;
    }
    if ((marked && count >= min_lines) || std::chrono::steady_clock::now() >= limit) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Only the exact value "1" counts; "true" or an empty value does not.
bool missing_servers_allowed() {
  const char* value = std::getenv("VTUPD_ALLOW_MISSING_SERVERS");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace test_support
