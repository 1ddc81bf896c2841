/*
 * Moves tasks from pending to running to finished, holding them in memory beside their stored
 * form. Calls that read or change tasks take mu_ and run load_locked first, so the first of them
 * pays for reading everything. A change is built on a copy and stored, and only then do slots_,
 * segments_ and the sets pending_ and finished_ follow; a failed store leaves these as they were.
 * The two sets are derived from the slots, so that dequeue_next and prune_finished need not scan.
 * Progress and cancel marks have their own locks.
 */
#include "zarndb-lib/engine/tasks/task_queue.h"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "zarndb-lib/engine/storage/entry_header.h"
#include "zarndb-lib/engine/storage/storage_engine.h"
#include "zarndb-lib/engine/system/uuid.h"
#include "zarndb-lib/engine/versions/gc.h"
#include "zarndb-lib/logging/log.h"

namespace zarndb::tasks {

namespace {

const std::uint8_t kEntryType = storage::code_of(storage::EntryType::FileRecord);

// Borrows the bytes without copying, so the string must outlive the call that takes the view; the
// writers below keep a named local for it.
core::ByteView view(const std::string& s) {
  return core::ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

core::EngineError unknown_task(std::string_view id) { return core::EngineError::not_found("task " + std::string(id)); }

core::EngineError deserialization(std::string_view message) {
  return core::EngineError::invalid_input("deserialization error: " + std::string(message));
}

// A stored JSON array, or the reader's message.
std::expected<nlohmann::json, std::string> read_array(const std::optional<storage::StoredEntry>& entry) {
  // No entry reads as an empty array, so a database that never queued a task loads as an empty
  // queue.
  if (!entry) return nlohmann::json::array();
  try {
    nlohmann::json j = nlohmann::json::parse(entry->value.begin(), entry->value.end());
    if (!j.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    return j;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

TaskQueue::TaskQueue(std::shared_ptr<storage::StorageEngine> engine, const core::Clock& clock)
    : engine_(std::move(engine)), clock_(clock) {}

std::int64_t TaskQueue::now() const { return static_cast<std::int64_t>(clock_.now_ms()); }

// Reads the head, then each segment and its records, into locals that replace the members only at
// the end. A failure on the way leaves loaded_ false, and the next call starts again from the
// head. A malformed head or segment fails the whole load, while a malformed record costs only its
// own slot.
core::Status TaskQueue::load_locked() {
  if (loaded_) return {};
  std::vector<Segment> segments;
  std::unordered_map<std::string, Slot> slots;
  std::optional<storage::StoredEntry> head = ZARN_TRY(engine_->get_entry(versions::task_registry_key()));
  auto numbers = read_array(head);
  if (!numbers) return core::fail(deserialization(numbers.error()));
  for (const nlohmann::json& n : *numbers) {
    if (!n.is_number_unsigned()) return core::fail(deserialization("invalid type: expected a segment number"));
    Segment segment{n.get<std::uint64_t>(), {}};
    std::optional<storage::StoredEntry> stored =
        ZARN_TRY(engine_->get_entry(versions::task_registry_segment_key(segment.number)));
    auto ids = read_array(stored);
    if (!ids) return core::fail(deserialization(ids.error()));
    for (const nlohmann::json& id : *ids) {
      if (!id.is_string()) return core::fail(deserialization("invalid type: expected a task id"));
      segment.ids.push_back(id.get<std::string>());
    }
    for (const std::string& id : segment.ids) {
      std::optional<storage::StoredEntry> entry = ZARN_TRY(engine_->get_entry(versions::task_record_key(id)));
      if (!entry) continue;  // listed without a record: skipped by every reader
      const std::string text(entry->value.begin(), entry->value.end());
      auto record = parse_task_record(text);
      Slot slot;
      // Counts on across segments, so order follows queueing although slots_ is unordered. Gaps
      // left by a failed load do no harm, as orders are only compared.
      slot.order = next_order_++;
      if (record) {
        slot.record = std::move(*record);
      } else {
        slot.unreadable = record.error();
      }
      slots[id] = std::move(slot);
    }
    segments.push_back(std::move(segment));
  }
  segments_ = std::move(segments);
  slots_ = std::move(slots);
  for (const auto& [id, slot] : slots_) index_locked(id, slot);
  loaded_ = true;
  return {};
}

// Running tasks go into neither set, so dequeue_next cannot hand one out again. Equal created_at
// values fall back to order: of (50, 3) and (50, 1) the second is taken first.
void TaskQueue::index_locked(const std::string& id, const Slot& slot) {
  if (!slot.record) return;
  if (slot.record->status == TaskStatus::Pending) pending_.emplace(slot.record->created_at, slot.order, id);
  if (is_finished(slot.record->status)) finished_.emplace(slot.order, id);
}

// Rebuilds the keys from the slot's record, so it must run before that record is replaced or the
// slot erased. Erasing a key that is absent does nothing.
void TaskQueue::unindex_locked(const std::string& id, const Slot& slot) {
  if (!slot.record) return;
  pending_.erase(PendingKey{slot.record->created_at, slot.order, id});
  finished_.erase(FinishedKey{slot.order, id});
}

core::Status TaskQueue::write_record_locked(const TaskRecord& record) {
  const std::string bytes = serialize_task_record(record);
  ZARN_TRY(engine_->store_entry(kEntryType, versions::task_record_key(record.id), view(bytes)));
  return {};
}

core::Status TaskQueue::write_segment_locked(const Segment& segment) {
  const std::string bytes = nlohmann::json(segment.ids).dump();
  ZARN_TRY(engine_->store_entry(kEntryType, versions::task_registry_segment_key(segment.number), view(bytes)));
  return {};
}

core::Status TaskQueue::write_head_locked(const std::vector<Segment>& segments) {
  nlohmann::json numbers = nlohmann::json::array();
  for (const Segment& s : segments) numbers.push_back(s.number);
  const std::string bytes = numbers.dump();
  ZARN_TRY(engine_->store_entry(kEntryType, versions::task_registry_key(), view(bytes)));
  return {};
}

// Stores the record, then the segment that lists it, then for a new segment the head that lists
// the segment. Each step names only what is already stored, so stopping midway leaves at most an
// unlisted record or segment. With 64 ids in segment 0, the next task opens segment 1 and the head
// goes from [0] to [0,1].
core::Result<TaskRecord> TaskQueue::enqueue(std::string task_type, std::string args_json) {
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  TaskRecord record;
  record.id = system::Uuid::new_v4().to_string();
  record.task_type = std::move(task_type);
  record.args_json = std::move(args_json);
  record.status = TaskStatus::Pending;
  record.created_at = now();
  ZARN_TRY(write_record_locked(record));

  // The id goes into the last segment, or into a new one when that is full;
  // the head changes only then.
  const bool fresh = segments_.empty() || segments_.back().ids.size() >= kRegistrySegmentIds;
  // Works on a copy, so a failed write leaves segments_ unchanged. Numbering continues from the
  // last segment: after 0 and 2 comes 3, where the count would give 2 again.
  Segment last = fresh ? Segment{segments_.empty() ? 0 : segments_.back().number + 1, {}} : segments_.back();
  last.ids.push_back(record.id);
  ZARN_TRY(write_segment_locked(last));
  if (fresh) {
    segments_.push_back(last);
    if (auto head = write_head_locked(segments_); !head) {
      // Without the head the stored segment is unreachable; the next enqueue computes the same
      // number and overwrites it.
      segments_.pop_back();
      return core::fail(head.error());
    }
  } else {
    segments_.back() = std::move(last);
  }
  Slot& slot = slots_[record.id];
  slot = Slot{record, {}, next_order_++};
  index_locked(record.id, slot);
  return record;
}

// Needs a slot with a record, which it dereferences. The time stamps, the stored record and the
// index sets change together here. An absent error clears the earlier one, and a return to Pending
// keeps the old started_at until the next run overwrites it.
core::Status TaskQueue::set_status_locked(const std::string& id, Slot& slot, TaskStatus status,
                                          std::optional<std::string> error) {
  TaskRecord next = *slot.record;
  const std::int64_t t = now();
  if (status == TaskStatus::Running) next.started_at = t;
  if (is_finished(status)) next.completed_at = t;
  next.status = status;
  next.error = std::move(error);
  ZARN_TRY(write_record_locked(next));
  unindex_locked(id, slot);
  slot.record = std::move(next);
  index_locked(id, slot);
  return {};
}

core::Result<std::optional<TaskRecord>> TaskQueue::dequeue_next() {
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  if (pending_.empty()) return std::optional<TaskRecord>();
  // A copy, not a reference: set_status_locked erases this element of pending_ and still uses the
  // id afterwards.
  const std::string id = std::get<2>(*pending_.begin());
  Slot& slot = slots_.at(id);
  ZARN_TRY(set_status_locked(id, slot, TaskStatus::Running, std::nullopt));
  return slot.record;
}

core::Status TaskQueue::update_status(std::string_view id, TaskStatus status, std::optional<std::string> error) {
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  auto it = slots_.find(std::string(id));
  if (it == slots_.end()) return core::fail(unknown_task(id));
  if (!it->second.record) return core::fail(deserialization(it->second.unreadable));
  return set_status_locked(it->first, it->second, status, std::move(error));
}

core::Status TaskQueue::save_checkpoint(std::string_view id, std::string checkpoint) {
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  auto it = slots_.find(std::string(id));
  if (it == slots_.end()) return core::fail(unknown_task(id));
  if (!it->second.record) return core::fail(deserialization(it->second.unreadable));
  TaskRecord next = *it->second.record;
  next.checkpoint = std::move(checkpoint);
  ZARN_TRY(write_record_locked(next));
  // No re-indexing is needed, because the set keys depend on status, created_at, order and id, and
  // none of them changes here.
  it->second.record = std::move(next);
  return {};
}

core::Result<std::vector<TaskRecord>> TaskQueue::list_tasks() {
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  std::vector<TaskRecord> out;
  for (const Segment& segment : segments_) {
    for (const std::string& id : segment.ids) {
      auto it = slots_.find(id);
      if (it == slots_.end()) continue;
      if (it->second.record) {
        out.push_back(*it->second.record);
      } else if (warned_.insert(id).second) {
        logging::warn(kTaskQueueLogTarget, "Skipping unreadable task record " + id + ": " + it->second.unreadable);
      }
    }
  }
  return out;
}

core::Result<std::optional<TaskRecord>> TaskQueue::get_task(std::string_view id) {
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  auto it = slots_.find(std::string(id));
  if (it == slots_.end()) {
    // A record stored but never listed (its registry write failed) is still found.
    std::optional<storage::StoredEntry> entry = ZARN_TRY(engine_->get_entry(versions::task_record_key(id)));
    if (!entry) return std::optional<TaskRecord>();
    auto record = parse_task_record(std::string(entry->value.begin(), entry->value.end()));
    if (!record) return core::fail(deserialization(record.error()));
    return std::optional<TaskRecord>(std::move(*record));
  }
  if (!it->second.record) return core::fail(deserialization(it->second.unreadable));
  return it->second.record;
}

core::Result<std::size_t> TaskQueue::reset_running() {
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  std::size_t n = 0;
  // set_status_locked changes a slot in place and neither adds nor removes one, so the loop over
  // slots_ stays valid. If a write fails, tasks already reset stay pending.
  for (auto& [id, slot] : slots_) {
    if (!slot.record || slot.record->status != TaskStatus::Running) continue;
    ZARN_TRY(set_status_locked(id, slot, TaskStatus::Pending, std::nullopt));
    ++n;
  }
  return n;
}

core::Result<CancelResult> TaskQueue::cancel(std::string_view id,
                                             const std::function<bool(std::string_view)>& stops_when_asked) {
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  auto it = slots_.find(std::string(id));
  if (it == slots_.end()) return core::fail(unknown_task(id));
  if (!it->second.record) {
    // Unlisting must succeed first; once no segment names the id, a failure to delete the record
    // itself is only logged.
    ZARN_TRY(unlist_locked({std::string(id)}));
    if (auto s = engine_->mark_deleted(versions::task_record_key(id)); !s) {
      logging::warn(kTaskQueueLogTarget, "Failed to delete unreadable task record " + std::string(id) + ": " +
                                             s.error().message());
    }
    slots_.erase(std::string(id));
    return CancelResult{CancelOutcome::Removed, std::nullopt};
  }
  TaskRecord& record = *it->second.record;
  if (is_finished(record.status)) return CancelResult{CancelOutcome::Finished, record};
  // An empty stops_when_asked counts as a no. Pending tasks skip the question, since nothing has
  // to be stopped.
  if (record.status == TaskStatus::Running && !(stops_when_asked && stops_when_asked(record.task_type))) {
    return CancelResult{CancelOutcome::CannotStop, record};
  }
  {
    // The inner block releases cancelled_mu_ before the engine write, so callers of is_cancelled
    // do not wait for storage.
    core::WriteLock cancelled(cancelled_mu_);
    cancelled_.insert(std::string(id));
  }
  ZARN_TRY(set_status_locked(it->first, it->second, TaskStatus::Cancelled, std::nullopt));
  return CancelResult{CancelOutcome::Cancelled, it->second.record};
}

// Takes only cancelled_mu_, so a running task can poll it without waiting for mu_, which other
// calls hold across engine reads and writes.
bool TaskQueue::is_cancelled(std::string_view id) const {
  core::ReadLock lock(cancelled_mu_);
  return cancelled_.find(id) != cancelled_.end();
}

void TaskQueue::set_progress(std::string_view id, TaskProgress progress) {
  core::WriteLock lock(progress_mu_);
  progress_.insert_or_assign(std::string(id), std::move(progress));
}

std::optional<TaskProgress> TaskQueue::get_progress(std::string_view id) const {
  core::ReadLock lock(progress_mu_);
  auto it = progress_.find(id);
  if (it == progress_.end()) return std::nullopt;
  return it->second;
}

void TaskQueue::clear_progress(std::string_view id) {
  core::WriteLock lock(progress_mu_);
  if (auto it = progress_.find(id); it != progress_.end()) progress_.erase(it);
}

// Goes through progress_ in id order, so of several matches the smallest id wins, not the oldest
// task. Args that do not parse or lack a string path are skipped. A reindex of "/docs/" answers
// for "/docs/a.txt".
std::optional<TaskProgress> TaskQueue::reindex_progress_for_path(std::string_view path) const {
  core::ReadLock lock(progress_mu_);
  for (const auto& [id, p] : progress_) {
    if (p.task_type != "reindex") continue;
    nlohmann::json args = nlohmann::json::parse(p.args_json, nullptr, false);
    if (!args.is_object()) continue;
    auto member = args.find("path");
    if (member == args.end() || !member->is_string()) continue;
    if (path.starts_with(member->get_ref<const std::string&>())) return p;
  }
  return std::nullopt;
}

// Changes the registry only; slots_ and the index sets are left to the caller. With segments 0, 1
// and 2, dropping all ids of 1 and one of 2 rewrites segment 2 and stores the head [0,2], while
// segment 1 is not written at all.
core::Status TaskQueue::unlist_locked(const std::set<std::string>& ids) {
  // The new contents of the segments that lose ids; the others stay as they are.
  std::map<std::size_t, Segment> changed;
  for (std::size_t i = 0; i < segments_.size(); ++i) {
    const Segment& segment = segments_[i];
    if (std::none_of(segment.ids.begin(), segment.ids.end(), [&](const std::string& id) { return ids.contains(id); })) {
      continue;
    }
    Segment kept{segment.number, {}};
    for (const std::string& id : segment.ids) {
      if (!ids.contains(id)) kept.ids.push_back(id);
    }
    changed.emplace(i, std::move(kept));
  }
  if (changed.empty()) return {};
  // An emptied segment leaves the head, except the last (the one queueing appends to).
  bool head_changed = false;
  for (const auto& [i, kept] : changed) {
    if (kept.ids.empty() && i + 1 != segments_.size()) {
      head_changed = true;
    } else {
      ZARN_TRY(write_segment_locked(kept));
    }
  }
  std::vector<Segment> segments;
  if (head_changed) {
    for (std::size_t i = 0; i < segments_.size(); ++i) {
      auto c = changed.find(i);
      if (c == changed.end()) {
        segments.push_back(segments_[i]);
      } else if (!c->second.ids.empty() || i + 1 == segments_.size()) {
        segments.push_back(c->second);
      }
    }
    ZARN_TRY(write_head_locked(segments));
    segments_ = std::move(segments);
  } else {
    for (auto& [i, kept] : changed) segments_[i] = std::move(kept);
  }
  return {};
}

core::Result<std::size_t> TaskQueue::prune_finished(std::int64_t max_age_ms, std::size_t max_keep) {
  const std::int64_t t = now();
  core::MutexLock lock(mu_);
  ZARN_TRY(load_locked());
  struct Finished {
    std::string id;
    std::int64_t key;
  };
  std::vector<Finished> finished;
  for (const auto& [order, id] : finished_) {  // queue order
    const TaskRecord& r = *slots_.at(id).record;
    finished.push_back({id, r.completed_at.value_or(r.created_at)});
  }
  // Newest first makes the kept counter below favour the newest. The stable sort leaves equal
  // times in queue order, so the one queued earlier is kept first.
  std::stable_sort(finished.begin(), finished.end(), [](const Finished& a, const Finished& b) { return a.key > b.key; });
  std::set<std::string> marked;
  std::size_t kept = 0;
  for (const Finished& f : finished) {
    // Saturating: a time key far in the past or future never wraps.
    const std::int64_t age = (f.key < 0 && t > INT64_MAX + f.key) ? INT64_MAX : t - f.key;
    // The age test is strict: with max_age_ms 86400000 a task finished exactly one day ago stays.
    // Only survivors count towards max_keep, so with 100 the 101st newest is marked however young
    // it is.
    if (age > max_age_ms || kept >= max_keep) {
      marked.insert(f.id);
    } else {
      ++kept;
    }
  }
  if (marked.empty()) return std::size_t{0};
  for (const std::string& id : marked) {
    (void)engine_->mark_deleted(versions::task_record_key(id));  // a record left behind is unlisted all the same
  }
  // The slots are still in memory here, so if this fails the tasks remain in finished_ and a later
  // call marks them again.
  ZARN_TRY(unlist_locked(marked));
  for (const std::string& id : marked) {
    unindex_locked(id, slots_.at(id));
    slots_.erase(id);
  }
  return marked.size();
}

// The queue locks call by call, so a task may start or finish between the listing and its cancel;
// cancel looks at the status afresh. The new task is queued even if the listing failed or a
// running task could not be stopped.
void restart_directory_reindex(TaskQueue& queue, std::string_view dir,
                               const std::function<bool(std::string_view)>& stops_when_asked) {
  if (auto listed = queue.list_tasks()) {
    for (const TaskRecord& t : *listed) {
      if (t.task_type != "reindex" || (t.status != TaskStatus::Pending && t.status != TaskStatus::Running)) continue;
      // Only an equal path counts: for "/docs" a reindex of "/docs/sub" is left alone.
      if (args_string(t, "path") != std::optional<std::string>(std::string(dir))) continue;
      (void)queue.cancel(t.id, stops_when_asked);
    }
  }
  if (auto queued = queue.enqueue("reindex", nlohmann::json{{"path", std::string(dir)}}.dump()); !queued) {
    logging::warn(kTaskQueueLogTarget, "Failed to queue a reindex of " + std::string(dir) + ": " +
                                           queued.error().message());
  }
}

}  // namespace zarndb::tasks
