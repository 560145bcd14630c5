// How the tests' web servers start: a start that takes long on a loaded
// machine still succeeds, and one that cannot succeed fails with the
// server's own reason and its command line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "support/http-servers.hpp"
#include "support/temp-dir.hpp"

namespace fs = boost::filesystem;
using test_support::read_file;
using test_support::write_file;

namespace {

// Sets an environment variable for the scope, then puts the old value back.
class scoped_env_t {
 public:
  scoped_env_t(const char* name, const std::string& value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~scoped_env_t() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

void expect_contains(const std::string& text, const std::string& part) {
  EXPECT_NE(std::string::npos, text.find(part)) << "expected \"" << part << "\" in: " << text;
}

class ServerStart : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp / "root");
    fs::create_directories(tmp / "work");
    write_file(tmp / "root" / "f.txt", "served");
  }
  test_support::temp_dir_t tmp;
};

TEST_F(ServerStart, AFaultServerWithoutPythonNamesTheMissingProgram) {
  fs::create_directories(tmp / "empty-bin");
  scoped_env_t path("PATH", (tmp / "empty-bin").string());
  test_support::fault_server_t server(tmp / "root", tmp / "work");
  EXPECT_FALSE(server.running());
  expect_contains(server.failure(), "the fault server did not start: `python3 ");
  expect_contains(server.failure(), "fault-server.py --root " + (tmp / "root").string());
  expect_contains(server.failure(), "cannot be run: No such file or directory");
}

TEST_F(ServerStart, AFaultServerWhosePythonFailsGivesItsStandardError) {
  scoped_env_t home("PYTHONHOME", (tmp / "no-python-here").string());
  test_support::fault_server_t server(tmp / "root", tmp / "work");
  EXPECT_FALSE(server.running());
  expect_contains(server.failure(), "the fault server did not start: `python3 ");
  expect_contains(server.failure(), "` exited with code 1; its standard error: ");
  expect_contains(server.failure(), "No module named 'encodings'");
}

// Python took several seconds to start on a loaded machine; a start is
// not cut off after a fixed few seconds.
TEST_F(ServerStart, AFaultServerThatIsSlowToStartIsWaitedFor) {
  const char* path = std::getenv("PATH");
  ASSERT_NE(nullptr, path);
  const fs::path bin = tmp / "slow-bin";
  fs::create_directories(bin);
  write_file(bin / "python3", "#!/bin/sh\nsleep 12\nPATH='" + std::string(path) + "' exec python3 \"$@\"\n");
  ASSERT_EQ(0, chmod((bin / "python3").c_str(), 0700));
  scoped_env_t slow_path("PATH", bin.string() + ":" + path);
  test_support::fault_server_t server(tmp / "root", tmp / "work");
  ASSERT_TRUE(server.running()) << server.failure();
  EXPECT_TRUE(test_support::port_answers(server.port()));
}

// Holds a listening socket on a free loopback port.
class port_holder_t {
 public:
  port_holder_t() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~port_holder_t() {
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// The port answers, but not for nginx: that is no start.
TEST_F(ServerStart, NginxOnAPortTakenByAnotherListenerFailsWithItsReason) {
  port_holder_t holder;
  ASSERT_NE(0, holder.port());
  test_support::nginx_server_t server(tmp / "root", tmp / "work", holder.port());
  EXPECT_FALSE(server.running());
  expect_contains(server.failure(), "nginx did not start: `/usr/sbin/nginx -p ");
  expect_contains(server.failure(), "exited with code 1");
  expect_contains(server.failure(), "127.0.0.1:" + std::to_string(holder.port()));
  expect_contains(server.failure(), "Address already in use");
}

TEST_F(ServerStart, NginxWithABadConfigurationFailsWithItsReason) {
  // The root's name ends the directive early: what follows is no directive.
  const fs::path root = tmp / "root;bogus";
  fs::create_directories(root);
  test_support::nginx_server_t server(root, tmp / "work");
  EXPECT_FALSE(server.running());
  expect_contains(server.failure(), "nginx did not start: ");
  expect_contains(server.failure(), "unknown directive \"bogus\"");
}

// A connection to the loopback port with a GET of the target sent on it;
// -1 when that fails.
int send_get(int port, const std::string& target) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// The reply's first line, read from the connection.
std::string status_line(int fd) {
  std::string text;
  char c = 0;
  while (text.find("\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) text += c;
  return text.substr(0, text.find("\r\n"));
}

// With a connection limit of one, nginx refuses a second connection's
// request while the first connection's is still served: a file far larger
// than the socket buffers, which the client does not read.
TEST(NginxConnectionLimit, ASecondConnectionIsRefusedWhileTheFirstIsServed) {
  test_support::temp_dir_t tmp;
  fs::create_directories(tmp / "root");
  write_file(tmp / "root" / "small.txt", "small");
  write_file(tmp / "root" / "big.bin", "");
  fs::resize_file(tmp / "root" / "big.bin", uintmax_t{64} << 20);
  test_support::nginx_server_t server(tmp / "root", tmp / "work", 0, 1);
  REQUIRE_SERVER(server.running(), server.failure());
  const int first = send_get(server.port(), "/big.bin");
  ASSERT_LE(0, first);
  EXPECT_EQ("HTTP/1.1 200 OK", status_line(first));
  const int second = send_get(server.port(), "/small.txt");
  ASSERT_LE(0, second);
  EXPECT_EQ("HTTP/1.1 503 Service Temporarily Unavailable", status_line(second));
  close(second);
  close(first);
  // Each line ends with the reply's status.
  EXPECT_NE(std::string::npos, server.access_log(1).find(" GET /small.txt HTTP/1.1 503\n"));
}

}  // namespace
