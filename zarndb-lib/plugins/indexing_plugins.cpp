/*
 * Adapts the plugin manager to the runner interface that indexing calls, passing request bytes in
 * and answer bytes out and turning plugin errors into display text. The runner holds no state
 * besides the manager.
 */
#include "zarndb-lib/plugins/indexing_plugins.h"

namespace zarndb::plugins {
namespace {

class ManagerRunner final : public indexing::PluginRunner {
 public:
  explicit ManagerRunner(std::shared_ptr<PluginManager> manager) : manager_(std::move(manager)) {}

  std::expected<core::Bytes, std::string> run_parser(std::string_view name, core::ByteView request,
                                                     std::uint64_t memory_limit) const override {
    auto module = manager_->load_stored_module(name, memory_limit, kParserPluginFuel);
    if (!module) return std::unexpected(module.error().display());
    auto answer = call_plugin(**module, request);
    if (!answer)
      return std::unexpected(
          PluginError{PluginError::Kind::ExecutionFailed, "WASM execution failed: " + answer.error().message()}
              .display());
    return std::move(*answer);
  }

  std::expected<core::Bytes, std::string> run_mapper(std::string_view name, core::ByteView request) const override {
    auto answer = manager_->invoke_wasm_plugin(name, request);
    if (!answer) return std::unexpected(answer.error().display());
    return std::move(*answer);
  }

 private:
  // Shared ownership keeps the manager alive for as long as indexing holds the runner.
  std::shared_ptr<PluginManager> manager_;
};

}  // namespace

std::shared_ptr<const indexing::PluginRunner> indexing_plugin_runner(std::shared_ptr<PluginManager> manager) {
  return std::make_shared<ManagerRunner>(std::move(manager));
}

}  // namespace zarndb::plugins
