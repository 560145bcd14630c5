// The zone interface: progress record, verified download, list downloads and
// the directory zone.
#include "zones.hpp"

#include "common/logger.hpp"
#include "context.hpp"

transfer_progress_t::transfer_progress_t() : upd_transfer_info_t(), start_clock_(std::clock()) {
  total = 0;
  done = 0;
  speed = 0;
  remaining = 0;
  file = nullptr;
  file_size = 0;
  file_done = 0;
}

void transfer_progress_t::set_total(uint64_t n) {
  total = n;
  start_clock_ = std::clock();
}

void transfer_progress_t::add_bytes(uint64_t n) {
  done += n;
  file_done += n;
  // Processor time of the process since the clock was started.
  long double elapsed = static_cast<long double>(std::clock() - start_clock_) / CLOCKS_PER_SEC;
  speed = elapsed > 0 ? static_cast<uint64_t>(done / elapsed) : 0;
  if (done == 0) return;
  // Once done reaches total nothing remains; the difference must not wrap.
  remaining = done >= total ? 0 : static_cast<uint64_t>(elapsed * (total - done) / done);
}

void transfer_progress_t::start_file(const std::string& name, uint64_t size) {
  file_name_ = name;
  file = file_name_.c_str();
  file_size = size;
  file_done = 0;
}

void if_zone_t::set_context(upd_context_t* context) {
  context_ = context;
  prepare();
}

void if_zone_t::on_data(uint64_t bytes) {
  if (context_ == nullptr || context_->callbacks.progress == nullptr || !progress.has_total()) return;
  progress.add_bytes(bytes);
  context_->callbacks.progress(context_->callbacks.user_data, UPD_PROGRESS_TRANSFER, progress.get_info());
}
