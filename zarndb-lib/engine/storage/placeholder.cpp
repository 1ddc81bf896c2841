// Replaced as the storage engine's sources arrive.
namespace zarndb::storage {}
