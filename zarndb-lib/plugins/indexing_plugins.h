#pragma once
// The indexing pipeline's parser and mapper plugins, run through a plugin
// manager: parsers compiled for each file with the configured memory limit
// and the parser fuel, mappers through the manager's cached modules; both
// without caller context.
#include <memory>

#include "zarndb-lib/engine/indexing/plugin_runner.h"
#include "zarndb-lib/plugins/plugin_manager.h"

namespace zarndb::plugins {

std::shared_ptr<const indexing::PluginRunner> indexing_plugin_runner(std::shared_ptr<PluginManager> manager);

}  // namespace zarndb::plugins
