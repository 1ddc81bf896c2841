#pragma once
// Rounds of the power-loss crash tests: each round opens the database through
// a FaultPlan in power-loss mode that stops the machine at a step (write, sync
// or truncation) drawn from the round's seed, so that crashes land inside
// operations as well as between them. The seeds follow one base seed (ZARNDB_POWER_LOSS_SEED overrides it):
// a run is repeated exactly by running it again with the same base.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "zarndb-lib/core/file.h"

namespace zarndb::testing {

class PowerLossRound {
 public:
  // Round `round` of a test whose own base seed is `base`; the machine stops
  // at a step in [1, max_steps], or (every other round) just before a sync in
  // [1, max_steps / 4], where a missing or misplaced sync shows most.
  PowerLossRound(std::uint64_t base, int round, std::uint64_t max_steps)
      : seed_(base_seed(base) * 1000003u + static_cast<std::uint64_t>(round)), rng_(seed_) {
    plan_->enable_power_loss(seed_);
    if (round % 2 == 0) {
      plan_->crash_at_step = 1 + rng_() % max_steps;
    } else {
      plan_->crash_at_sync = 1 + rng_() % std::max<std::uint64_t>(1, max_steps / 4);
    }
  }

  const std::shared_ptr<core::FaultPlan>& plan() const { return plan_; }
  core::FileOpener opener() const { return core::fault_file_opener(plan_); }
  bool crashed() const { return plan_->crashed(); }
  // Stops the machine now if the drawn step was never reached.
  void crash() { plan_->crash(); }
  // The workload's own choices, from the round's seed.
  std::mt19937_64& rng() { return rng_; }
  // For failure messages: how to find the round again and what the crash did.
  std::string trace() const {
    const std::string at = plan_->crash_at_step != 0 ? "step " + std::to_string(plan_->crash_at_step.load())
                                                     : "sync " + std::to_string(plan_->crash_at_sync.load());
    return "seed " + std::to_string(seed_) + ", crash at " + at + " (" + std::to_string(plan_->steps.load()) +
           " steps, " + std::to_string(plan_->syncs.load()) + " syncs)\n" + plan_->crash_report();
  }

  static std::uint64_t base_seed(std::uint64_t fallback) {
    const char* env = std::getenv("ZARNDB_POWER_LOSS_SEED");
    return env != nullptr ? std::strtoull(env, nullptr, 10) : fallback;
  }

 private:
  std::uint64_t seed_;
  std::mt19937_64 rng_;
  std::shared_ptr<core::FaultPlan> plan_ = std::make_shared<core::FaultPlan>();
};

}  // namespace zarndb::testing
