#include "support/http-servers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>

#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;

namespace test_support {

void use_test_network_environment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY", "ftp_proxy", "FTP_PROXY"})
    unsetenv(name);
  setenv("TZ", "UTC", 1);
  tzset();
}

bool child_process_t::start(const std::vector<std::string>& argv, bool capture_first_line, std::string& first_line) {
  stop();
  int in_pipe[2];
  int out_pipe[2] = {-1, -1};
  if (pipe2(in_pipe, O_CLOEXEC) != 0) return false;
  if (capture_first_line && pipe2(out_pipe, O_CLOEXEC) != 0) {
    close(in_pipe[0]);
    close(in_pipe[1]);
    return false;
  }
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    if (capture_first_line) dup2(out_pipe[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  stdin_fd_ = in_pipe[1];
  pid_ = pid;
  if (!capture_first_line) return true;
  close(out_pipe[1]);
  first_line.clear();
  bool done = false;
  while (!done) {
    pollfd p = {out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = read(out_pipe[0], &c, 1);
    if (n <= 0) break;
    if (c == '\n') done = true;
    else first_line += c;
  }
  close(out_pipe[0]);
  if (!done) {
    stop();
    return false;
  }
  return true;
}

bool child_process_t::alive() {
  if (pid_ <= 0) return false;
  if (waitpid(pid_, nullptr, WNOHANG) != pid_) return true;
  pid_ = -1;
  return false;
}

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
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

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

bool wait_for_port(int port, child_process_t& process) {
  while (process.alive()) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

fault_server_t::fault_server_t(const fs::path& root, const fs::path& work)
    : rules_(work / "fault-rules.json"), log_(work / "fault-requests.log") {
  use_test_network_environment();
  const std::string script = std::string(VTUPD_TESTS_DIR) + "/support/fault-server.py";
  std::string line;
  if (!process_.start({"python3", script, "--root", root.string(), "--rules", rules_.string(), "--log",
                       log_.string(), "--lifetime", "600"},
                      true, line)) {
    failure_ = "the fault server did not start";
    return;
  }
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
  fs::rename(next, rules_);
}

std::vector<recorded_request_t> fault_server_t::requests() const {
  std::vector<recorded_request_t> out;
  std::istringstream lines(read_file(log_));
  std::string line;
  while (std::getline(lines, line)) {
    const size_t tab1 = line.find('\t');
    const size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    if (boost::starts_with(line, "REQUEST\t") && tab2 != std::string::npos) {
      out.push_back({line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1), {}});
    } else if (boost::starts_with(line, "HEADER\t") && tab2 != std::string::npos && !out.empty()) {
      out.back().headers.emplace_back(line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 1));
    }
  }
  return out;
}

void fault_server_t::clear_requests() {
  boost::system::error_code ec;
  fs::remove(log_, ec);
}

nginx_server_t::nginx_server_t(const fs::path& root, const fs::path& work) : work_(work / "nginx") {
  use_test_network_environment();
  const char* binary = "/usr/sbin/nginx";
  if (!fs::exists(binary)) {
    failure_ = "nginx is not installed (tools/setup.sh installs it)";
    return;
  }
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
  for (int attempt = 0; attempt < 5 && !process_.running(); ++attempt) {
    port_ = free_loopback_port();
    write_file(work_ / "nginx.conf",
               user_line + "worker_processes 1;\ndaemon off;\npid " + w + "/nginx.pid;\nerror_log " + w +
                   "/error.log warn;\nevents { worker_connections 64; }\nhttp {\n"
                   "  default_type application/octet-stream;\n  sendfile on;\n"
                   "  log_format conn '$connection $request';\n  access_log " + w + "/access.log conn;\n"
                   "  client_body_temp_path " + w + "/temp/body;\n  proxy_temp_path " + w + "/temp/proxy;\n"
                   "  fastcgi_temp_path " + w + "/temp/fastcgi;\n  uwsgi_temp_path " + w + "/temp/uwsgi;\n"
                   "  scgi_temp_path " + w + "/temp/scgi;\n"
                   "  server {\n    listen 127.0.0.1:" + std::to_string(port_) + ";\n    root " + root.string() +
                   ";\n    location / { }\n  }\n}\n");
    std::string unused;
    if (!process_.start({binary, "-p", w, "-e", w + "/error.log", "-c", w + "/nginx.conf"}, false, unused)) break;
    // A port taken in the meantime makes nginx exit, while the other
    // listener would still answer.
    if (!wait_for_port(port_, process_) || !process_.alive()) process_.stop();
  }
  if (!process_.running()) failure_ = "nginx did not start: " + read_file(work_ / "error.log");
}

std::string nginx_server_t::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string nginx_server_t::access_log(size_t min_lines) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    const std::string text = read_file(work_ / "access.log");
    if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) >= min_lines ||
        std::chrono::steady_clock::now() >= deadline)
      return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool missing_servers_allowed() {
  const char* value = std::getenv("VTUPD_ALLOW_MISSING_SERVERS");
  return value != nullptr && std::string(value) == "1";
}

}  // namespace test_support
