/*
 * Appends log lines to a file through one fixed buffer that normal threads, the exit handler and a
 * signal handler share. Lines, flushes and the destructor take the buffer through hold_t, whose
 * release also acts on a signal noted meanwhile. The handlers reach the object through g_open_log,
 * so one log can be open at a time, and they check the owning process before touching it.
 */
#include "host-log.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "common/logger.hpp"
#include "common/own-files.hpp"

namespace {

const int k_stop_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGABRT};

// The one open log, for the signal handler and the exit handler.
std::atomic<host_log_t*> g_open_log{nullptr};

// Inside the handler the signal is blocked, so a bare raise would stay pending; restoring the
// default action and unblocking it first lets raise end the process.
void end_by(int signal) {
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(signal);
}

}  // namespace

// The flag held for one change of the buffer; a stop signal that came
// meanwhile is acted on when it is let go.
class host_log_t::hold_t {
 public:
  explicit hold_t(host_log_t& log) : log_(log) {
    while (log_.busy_.test_and_set(std::memory_order_acquire)) sched_yield();
  }
  ~hold_t() {
    // Clearing before loading pairs with the handler, which stores before testing the flag:
    // whichever comes second sees the other. Loading first could miss a signal noted just before
    // the clear.
    log_.busy_.clear(std::memory_order_seq_cst);
    const int signal = log_.stop_signal_.load(std::memory_order_seq_cst);
    if (signal == 0) return;
    while (log_.busy_.test_and_set(std::memory_order_acquire)) sched_yield();
    log_.write_out();
    end_by(signal);
  }
  hold_t(const hold_t&) = delete;
  hold_t& operator=(const hold_t&) = delete;

 private:
  host_log_t& log_;
};

void host_log_t::on_stop_signal(int signal) {
  const int saved_errno = errno;
  host_log_t* log = g_open_log.load();
  if (log != nullptr && log->owner_ == getpid()) {
    // Noted first: a holder that lets go after this test sees it.
    log->stop_signal_.store(signal, std::memory_order_seq_cst);
    // The holder may be the very thread this handler interrupted, so spinning here could never
    // end.
    if (log->busy_.test_and_set(std::memory_order_seq_cst)) {
      errno = saved_errno;
      return;
    }
    log->write_out();
  }
  end_by(signal);
  errno = saved_errno;
}

void host_log_t::flush_open_log() {
  host_log_t* log = g_open_log.load();
  if (log != nullptr && log->owner_ == getpid()) log->flush();
}

host_log_t::host_log_t(const std::string& path) {
  const common::named_file_t file = common::open_named_file("the log file", path, O_WRONLY | O_APPEND | O_CREAT);
  if (file.fd < 0) throw std::runtime_error(file.failure);
  host_log_t* none = nullptr;
  if (!g_open_log.compare_exchange_strong(none, this)) {
    ::close(file.fd);
    // A constructor that throws runs no destructor, hence the close above.
    throw std::logic_error("the host's log is open already");
  }
  fd_ = file.fd;
  owner_ = getpid();
  static const bool exit_handler = std::atexit(flush_open_log) == 0;
  (void)exit_handler;
  for (size_t i = 0; i < sizeof k_stop_signals / sizeof k_stop_signals[0]; ++i) {
    saved_action_t& saved = saved_[i];
    saved.signal = k_stop_signals[i];
    saved.replaced = false;
    // A signal the caller ignores or handles stays as it was.
    if (sigaction(saved.signal, nullptr, &saved.action) != 0 || saved.action.sa_handler != SIG_DFL ||
        (saved.action.sa_flags & SA_SIGINFO) != 0)
      continue;
    struct sigaction action = {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    // Blocks the other stop signals too, so none interrupts write_out on this thread.
    for (const int other : k_stop_signals) sigaddset(&action.sa_mask, other);
    action.sa_flags = SA_RESTART;
    saved.replaced = sigaction(saved.signal, &action, nullptr) == 0;
  }
}

host_log_t::~host_log_t() {
  flush();
  for (const saved_action_t& saved : saved_) {
    if (saved.replaced) sigaction(saved.signal, &saved.action, nullptr);
  }
  g_open_log.store(nullptr);
  ::close(fd_);
}

void host_log_t::line(const char* text, size_t length, int level) {
  const hold_t hold(*this);
  // After a warning, lines of level none stay urgent until a line with a level of its own decides
  // anew.
  const bool urgent = level == common::level::none ? last_urgent_ : level <= common::level::warning;
  last_urgent_ = urgent;
  // The extra byte is the line feed: with 65,000 of 65,536 bytes used, a 600-byte line needs 601,
  // so the buffer is emptied first. A line of 65,536 bytes never fits and goes straight out, still
  // in order.
  if (length + 1 > sizeof buffer_ - used_) write_out();
  if (length + 1 > sizeof buffer_) {
    write_all(text, length);
    write_all("\n", 1);
    return;
  }
  std::memcpy(buffer_ + used_, text, length);
  buffer_[used_ + length] = '\n';
  used_ += length + 1;
  if (urgent) write_out();
}

void host_log_t::flush() {
  const hold_t hold(*this);
  write_out();
}

void host_log_t::write_out() {
  write_all(buffer_, used_);
  used_ = 0;
}

// A line that cannot be written is lost, as with a full disk before.
void host_log_t::write_all(const char* data, size_t size) const {
  while (size > 0) {
    const ssize_t n = ::write(fd_, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A short write continues with the remaining bytes.
    data += n;
    size -= static_cast<size_t>(n);
  }
}
