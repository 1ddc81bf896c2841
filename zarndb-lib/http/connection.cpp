#include "zarndb-lib/http/connection.h"

namespace zarndb::http {

void ConnectionControl::on_stop(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (!stopped_) {
      on_stop_ = std::move(fn);
      return;
    }
  }
  if (fn) fn();
}

void ConnectionControl::stop() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    fn = std::move(on_stop_);
  }
  if (fn) fn();
}

}  // namespace zarndb::http
