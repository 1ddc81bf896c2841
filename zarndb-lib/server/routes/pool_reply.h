#pragma once
// The administration routes do their storage work on the blocking pool: the
// whole of one request's reads and writes in one job that answers with the
// response, so an I/O thread never waits on the disk.

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "zarndb-lib/http/blocking.h"
#include "zarndb-lib/http/message.h"
#include "zarndb-lib/server/routes/file_errors.h"

namespace zarndb::server::routes {

// http::run_job of `work`, whose captures are released on the pool before the
// result is handed back: a job's copy of the application state is never the
// last one alive once the request has its answer (at shutdown the last copy
// must go with the server, not with a pool thread that outlives it).
template <class F>
http::Task<std::expected<std::invoke_result_t<F&>, std::string>> run_releasing_job(F work) {
  auto job = [work = std::move(work)]() mutable {
    F once = std::move(work);
    return once();
  };
  co_return co_await http::run_job(std::move(job));
}

// `work()` returns the http::Response; a job that throws is logged and
// answered 500 "{operation}: internal task error". Pass `work` as a named
// object (std::move(job)) and `operation` as a literal: nothing the caller
// makes for the call may live across the wait (see http::run_blocking).
template <class F>
http::Task<http::Response> reply_from_pool(F work, std::string_view operation) {
  auto job = co_await run_releasing_job(std::move(work));
  if (!job) co_return task_failure_response(operation, job.error(), operation);
  co_return std::move(*job);
}

}  // namespace zarndb::server::routes
