#pragma once
// The administration routes do their storage work on the blocking pool: the
// whole of one request's reads and writes in one job that answers with the
// response, so an I/O thread never waits on the disk.

#include <string_view>
#include <utility>

#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

// `work()` returns the http::Response; a job that throws is logged and
// answered 500 "{operation}: internal task error". Pass `work` as a named
// object (std::move(job)) and `operation` as a literal: nothing the caller
// makes for the call may live across the wait (see http::run_blocking).
template <class F>
http::Task<http::Response> reply_from_pool(F work, std::string_view operation) {
  auto job = co_await http::run_job(std::move(work));
  if (!job) co_return task_failure_response(operation, job.error(), operation);
  co_return std::move(*job);
}

}  // namespace zarndb::server::routes
