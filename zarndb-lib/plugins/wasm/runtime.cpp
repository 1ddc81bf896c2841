// Stores, their objects, the linker and instantiation.
#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "zarndb-lib/plugins/wasm/interpreter.h"
#include "zarndb-lib/plugins/wasm/limits.h"
#include "zarndb-lib/plugins/wasm/runtime.h"

namespace zarndb::plugins::wasm {

namespace {

// Address space reserved for memories, kept per thread for the next store:
// a sandbox per call would otherwise pay for mapping, faulting in and
// unmapping its pages on every call, and unmapping stalls every thread of
// the process. A region is zeroed before it is handed out again.
class RegionPool {
 public:
  // Runs when the owning thread ends, since the pool is thread-local, and gives back the regions
  // still parked here. Regions in use by a live Memory are not in free_.
  ~RegionPool() {
    for (const Region& r : free_) munmap(r.base, r.reserved);
  }
  // Searches from the newest region to the oldest, and takes one only when its size is exactly the
  // one asked for, because the same number is later the length given to munmap. Returns null only
  // when a new mapping fails.
  std::uint8_t* acquire(std::uint64_t reserved) {
    for (std::size_t i = free_.size(); i-- > 0;) {
      if (free_[i].reserved != reserved) continue;
      const Region r = free_[i];
      free_.erase(free_.begin() + static_cast<std::ptrdiff_t>(i));
      // A reused region must look like a fresh mapping, so every range its last owner noted is
      // cleared. A write that was not noted would show up here as stale bytes in the next store's
      // memory.
      for (const WrittenRanges::Range& w : r.written.ranges()) std::memset(r.base + w.lo, 0, w.hi - w.lo);
      return r.base;
    }
    // Anonymous pages read as zero and get backing only when touched, so reserving a memory's
    // whole maximum costs address space rather than RAM.
    void* p = mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<std::uint8_t*>(p);
  }
  // `written`: the bytes that may no longer be zero.
  void release(std::uint8_t* base, std::uint64_t reserved, const WrittenRanges& written) {
    // free_ runs from oldest to newest, so the front is the one to drop: with four regions parked,
    // a fifth release unmaps the one parked longest.
    if (free_.size() >= kKept) {
      munmap(free_.front().base, free_.front().reserved);
      free_.erase(free_.begin());
    }
    // The ranges are copied along with the region because the Memory that gathered them is being
    // destroyed.
    free_.push_back(Region{base, reserved, written});
  }

 private:
  struct Region {
    std::uint8_t* base;
    std::uint64_t reserved;
    WrittenRanges written;
  };
  static constexpr std::size_t kKept = 4;  // a plugin call uses two memories
  std::vector<Region> free_;
};

// One pool per thread needs no lock. A region goes to the pool of the thread that destroys the
// Memory, which need not be the one that acquired it.
RegionPool& region_pool() {
  thread_local RegionPool pool;
  return pool;
}

}  // namespace

// Merges [lo, hi) into the sorted, disjoint ranges. With [0,10), [20,30), [50,60) held, adding
// [10,25) finds i = 0 and j = 2: the first two ranges are absorbed, lo and hi widen to [0,30), and
// count_ drops from 3 to 2. Touching ranges join too, since both comparisons let equal bounds
// through.
void WrittenRanges::add(std::uint64_t lo, std::uint64_t hi) {
  if (lo >= hi) return;
  std::size_t i = 0;
  while (i < count_ && ranges_[i].hi < lo) ++i;
  // Ranges i..j-1 overlap or touch [lo, hi): they become one.
  std::size_t j = i;
  for (; j < count_ && ranges_[j].lo <= hi; ++j) {
    lo = std::min(lo, ranges_[j].lo);
    hi = std::max(hi, ranges_[j].hi);
  }
  // Nothing to merge with: later ranges move up one place to open slot i. The array has one entry
  // more than kMax, so this insertion fits even when kMax ranges are held.
  if (j == i) {
    for (std::size_t k = count_; k > i; --k) ranges_[k] = ranges_[k - 1];
    ++count_;
  } else {
    // Ranges i to j-1 collapse into slot i, so the tail closes up behind it.
    std::copy(ranges_.begin() + static_cast<std::ptrdiff_t>(j), ranges_.begin() + static_cast<std::ptrdiff_t>(count_),
              ranges_.begin() + static_cast<std::ptrdiff_t>(i + 1));
    count_ -= j - i - 1;
  }
  ranges_[i] = Range{lo, hi};
  if (count_ <= kMax) return;
  // One range too many: join the two neighbours with the smallest gap. For [0,10), [100,110),
  // [115,120), [300,310), [500,510) the gaps are 90, 5, 180 and 190, so closest is 1 and [100,120)
  // results. The gap is then counted as written, which costs some extra zeroing but loses no
  // written byte.
  std::size_t closest = 0;
  for (std::size_t k = 1; k + 1 < count_; ++k)
    if (ranges_[k + 1].lo - ranges_[k].hi < ranges_[closest + 1].lo - ranges_[closest].hi) closest = k;
  ranges_[closest].hi = ranges_[closest + 1].hi;
  std::copy(ranges_.begin() + static_cast<std::ptrdiff_t>(closest + 2),
            ranges_.begin() + static_cast<std::ptrdiff_t>(count_),
            ranges_.begin() + static_cast<std::ptrdiff_t>(closest + 1));
  --count_;
}

// The region goes back under the size it was acquired with, together with its written ranges. A
// memory with a maximum of zero pages has no region to return.
Memory::~Memory() {
  if (data_ != nullptr && reserved_ > 0) region_pool().release(data_, reserved_, written_);
}

// Testing the delta alone first keeps the sum from wrapping for a huge delta_pages.
bool Memory::can_grow(std::uint64_t delta_pages) const {
  return delta_pages <= max_pages_ && pages() + delta_pages <= max_pages_;
}

// Only size_ changes. The bytes stay where they are, so pointers from data() remain valid across a
// grow; a delta of 0 just answers the current size.
std::int64_t Memory::grow(std::uint64_t delta_pages) {
  const auto old = static_cast<std::int64_t>(pages());
  if (!can_grow(delta_pages)) return -1;
  // The reservation covers max_pages_, and its pages read as zero until written.
  size_ += delta_pages * kPageSize;
  return old;
}

bool Memory::read(std::uint64_t offset, std::span<std::uint8_t> out) const {
  // The subtraction cannot underflow once offset <= size_ is known, and no sum can overflow. With
  // a size of 65536, offset 65530 allows 6 bytes and refuses 7; an empty range at offset 65536 is
  // accepted.
  if (offset > size_ || out.size() > size_ - offset) return false;
  if (!out.empty()) std::memcpy(out.data(), data_ + offset, out.size());
  return true;
}

bool Memory::write(std::uint64_t offset, std::span<const std::uint8_t> in) {
  if (offset > size_ || in.size() > size_ - offset) return false;
  if (!in.empty()) {
    std::memcpy(data_ + offset, in.data(), in.size());
    // Needed on every write that bypasses guest code, or the pool would hand these bytes on
    // without clearing them.
    mark_written(offset, offset + in.size());
  }
  return true;
}

// Answers the old element count, or -1 with the table unchanged. The limit is the smaller of the
// type's maximum and kTableSize, and checking delta by itself first keeps old + delta from
// wrapping. Growing may move elems, so no pointer into it may be held across this call.
std::int64_t Table::grow(std::uint64_t delta, std::uint64_t init) {
  const std::uint64_t old = elems.size();
  const std::uint64_t max = std::min<std::uint64_t>(type.limits.max.value_or(0xffffffffu), limits::kTableSize);
  if (delta > max || old + delta > max) return -1;
  elems.resize(old + delta, init);
  return static_cast<std::int64_t>(old);
}

std::optional<Extern> Instance::get_export(std::string_view name) const {
  const Export* e = module_->find_export(name);
  if (e == nullptr) return std::nullopt;
  // Export indices count imports first and then the module's own definitions, the order in which
  // instantiate fills these vectors. An instance holds a single memory, so its index is not
  // needed.
  switch (e->kind) {
    case ExternKind::Func: return Extern::of(funcs_[e->index]);
    case ExternKind::Table: return Extern::of(tables_[e->index]);
    case ExternKind::Memory: return Extern::of(memory_);
    case ExternKind::Global: return Extern::of(globals_[e->index]);
  }
  return std::nullopt;
}

std::expected<void, std::string> Linker::define(std::string module, std::string name, Extern item) {
  // The key is built before the lookup and moved into the map only on insertion, so the error text
  // can still read both names.
  auto key = std::make_pair(std::move(module), std::move(name));
  auto it = items_.find(key);
  if (it != items_.end()) {
    if (!shadowing_) return std::unexpected("duplicate definition of " + key.first + "." + key.second);
    it->second = item;
    return {};
  }
  items_.emplace(std::move(key), item);
  return {};
}

std::expected<void, std::string> Linker::define_instance(const std::string& module, const Instance& instance) {
  // Stops at the first name that is taken; exports defined before it stay in the linker. The item
  // is dereferenced unchecked because each name comes from the instance's own export list.
  for (const Export& e : instance.module().exports) {
    auto item = instance.get_export(e.name);
    if (auto ok = define(module, e.name, *item); !ok) return ok;
  }
  return {};
}

// The pointer leads into the map's own node: it survives later insertions, and shadowing
// overwrites the item it points at.
const Extern* Linker::find(std::string_view module, std::string_view name) const {
  auto it = items_.find(std::make_pair(std::string(module), std::string(name)));
  return it == items_.end() ? nullptr : &it->second;
}

Store::Store(StoreLimits limits, void* data) : limits_(limits), data_(data) {}
Store::~Store() = default;

// Types and functions sit in deques, whose elements keep their address as more are appended, so
// f.type and the returned pointer hold for the store's lifetime. Leaving code null is what makes
// is_host() true.
Func* Store::create_host_function(FuncType type, HostFunction body) {
  Func& f = funcs_.emplace_back();
  f.type = &host_types_.emplace_back(std::move(type));
  f.host = std::move(body);
  return &f;
}

// Reserves the largest size the memory can reach and exposes only the minimum. With memory_bytes
// of 1 MiB the bound is 16 pages: a minimum of 17 is refused, a declared maximum of 10 reserves 10
// pages, and no maximum reserves 16.
ExecResult<Memory*> Store::create_memory(const MemoryType& type) {
  const std::uint64_t bound_pages = std::min<std::uint64_t>(limits_.memory_bytes / kPageSize, kMaxPages);
  if (type.limits.min > bound_pages)
    return std::unexpected(ExecError{Outcome::Refused, "memory of " + std::to_string(type.limits.min) +
                                                           " pages exceeds the limit of " +
                                                           std::to_string(bound_pages) + " pages"});
  auto mem = std::unique_ptr<Memory>(new Memory());
  mem->type_ = type;
  mem->max_pages_ = std::min<std::uint64_t>(type.limits.max.value_or(kMaxPages), bound_pages);
  mem->reserved_ = mem->max_pages_ * kPageSize;
  if (mem->reserved_ > 0) {
    mem->data_ = region_pool().acquire(mem->reserved_);
    if (mem->data_ == nullptr) {
      mem->reserved_ = 0;
      return std::unexpected(ExecError{Outcome::Refused, "cannot reserve memory"});
    }
  }
  mem->size_ = type.limits.min * kPageSize;
  memories_.push_back(std::move(mem));
  return memories_.back().get();
}

// The default init of 0 is the null reference, so a table starts with null entries until segments
// fill it.
Table* Store::create_table(const TableType& type, std::uint64_t init) {
  Table& t = tables_.emplace_back();
  t.type = type;
  t.elems.assign(type.limits.min, init);
  return &t;
}

Global* Store::create_global(const GlobalType& type, std::uint64_t value) {
  Global& g = globals_.emplace_back();
  g.type = type;
  g.value = value;
  return &g;
}

namespace {

// Compares the current size, not the declared minimum, so an object that has grown can meet a
// larger demand. For a wanted minimum of 2 and maximum of 10, size 3 with maximum 8 matches, while
// maximum 12 or none at all does not.
bool limits_match(const Limits& actual, std::uint64_t actual_size, const Limits& wanted) {
  if (actual_size < wanted.min) return false;
  if (wanted.max) {
    if (!actual.max || *actual.max > *wanted.max) return false;
  }
  return true;
}

ExecError unlinkable(const Import& imp, const char* what) {
  return ExecError{Outcome::Unlinkable, std::string(what) + ": " + imp.module + "::" + imp.name};
}

}  // namespace

// Looks up every import by name before anything is created, so a missing one leaves the store as
// it was; the first missing import is the one reported.
ExecResult<Instance*> Store::instantiate(const ModulePtr& module, const Linker& linker) {
  std::vector<Extern> imports;
  imports.reserve(module->imports.size());
  for (const Import& imp : module->imports) {
    const Extern* item = linker.find(imp.module, imp.name);
    if (item == nullptr) return std::unexpected(unlinkable(imp, "unknown import"));
    imports.push_back(*item);
  }
  return instantiate(module, imports);
}

ExecResult<Instance*> Store::instantiate(const ModulePtr& module, std::span<const Extern> imports) {
  const Module& m = *module;
  if (imports.size() != m.imports.size())
    return std::unexpected(ExecError{Outcome::Unlinkable, "wrong number of imports"});
  // The instance stays in the store even when a later step fails. That matters because an element
  // segment may already have put addresses of its functions into an imported table.
  Instance& inst = instances_.emplace_back();
  inst.module_ = module;
  inst.funcs_.reserve(m.func_types.size());
  inst.tables_.reserve(m.tables.size());
  inst.globals_.reserve(m.globals.size());

  // Imports fill the vectors first, since module indices number them ahead of the module's own
  // definitions.
  for (std::size_t k = 0; k < m.imports.size(); ++k) {
    const Import& imp = m.imports[k];
    const Extern* item = &imports[k];
    if (item->kind != imp.kind || item->object == nullptr)
      return std::unexpected(unlinkable(imp, "incompatible import type"));
    switch (imp.kind) {
      case ExternKind::Func: {
        Func* f = item->func();
        if (!(*f->type == m.types[imp.func_type])) return std::unexpected(unlinkable(imp, "incompatible import type"));
        inst.funcs_.push_back(f);
        break;
      }
      case ExternKind::Table: {
        Table* t = item->table();
        if (t->type.elem != imp.table.elem || !limits_match(t->type.limits, t->elems.size(), imp.table.limits))
          return std::unexpected(unlinkable(imp, "incompatible import type"));
        inst.tables_.push_back(t);
        break;
      }
      case ExternKind::Memory: {
        Memory* mem = item->memory();
        if (!limits_match(mem->type().limits, mem->pages(), imp.memory.limits))
          return std::unexpected(unlinkable(imp, "incompatible import type"));
        inst.memory_ = mem;
        break;
      }
      case ExternKind::Global: {
        Global* g = item->global();
        if (!(g->type == imp.global)) return std::unexpected(unlinkable(imp, "incompatible import type"));
        inst.globals_.push_back(g);
        break;
      }
    }
  }

  // funcs_ and references take the address of these elements, so the loop must not cause a
  // reallocation.
  inst.own_funcs_.reserve(m.code.size());
  for (std::size_t i = 0; i < m.code.size(); ++i) {
    Func& f = inst.own_funcs_.emplace_back();
    f.type = &m.types[m.code[i].type_index];
    f.instance = &inst;
    f.code = &m.code[i];
    inst.funcs_.push_back(&f);
  }
  for (std::size_t i = m.num_imported_tables; i < m.tables.size(); ++i) inst.tables_.push_back(create_table(m.tables[i]));
  for (std::size_t i = m.num_imported_memories; i < m.memories.size(); ++i) {
    auto mem = create_memory(m.memories[i]);
    if (!mem) return std::unexpected(mem.error());
    inst.memory_ = *mem;
  }
  // References become raw words here: a function is its Func address, null is 0. funcs_ must be
  // complete before this runs, and globals_ must already hold any global that is read.
  auto eval = [&](const ConstExpr& e) -> std::uint64_t {
    switch (e.kind) {
      case ConstExpr::Kind::Value: return e.bits;
      case ConstExpr::Kind::GlobalGet: return inst.globals_[e.bits]->value;
      case ConstExpr::Kind::RefFunc: return reinterpret_cast<std::uint64_t>(inst.funcs_[e.bits]);
      case ConstExpr::Kind::RefNull: return 0;
    }
    return 0;
  };
  // Globals are appended one at a time, so an initialiser can read the imported ones and those
  // defined before it.
  for (const GlobalDef& g : m.global_defs) inst.globals_.push_back(create_global(g.type, eval(g.init)));

  // Items are evaluated for passive and active segments alike. Declarative segments keep an empty
  // list, the same state as a dropped one.
  inst.elem_items_.resize(m.elems.size());
  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& seg = m.elems[i];
    if (seg.mode == ElemSegment::Mode::Declarative) continue;
    auto& items = inst.elem_items_[i];
    items.reserve(seg.items.size());
    for (const ConstExpr& e : seg.items) items.push_back(eval(e));
  }
  inst.data_dropped_.assign(m.datas.size(), false);

  for (std::size_t i = 0; i < m.elems.size(); ++i) {
    const ElemSegment& seg = m.elems[i];
    if (seg.mode != ElemSegment::Mode::Active) continue;
    Table* t = inst.tables_[seg.table];
    const auto offset = static_cast<std::uint32_t>(eval(seg.offset));
    auto& items = inst.elem_items_[i];
    // The sum is taken in 64 bits, so an offset near 2^32 cannot wrap. Each segment is checked
    // whole before it is copied: 3 items at offset 8 of a 10-element table trap and write nothing,
    // though earlier segments stay applied.
    if (static_cast<std::uint64_t>(offset) + items.size() > t->elems.size())
      return std::unexpected(ExecError{Outcome::Trapped, "out of bounds table access"});
    std::copy(items.begin(), items.end(), t->elems.begin() + offset);
    // An active segment counts as dropped once it has been applied.
    items.clear();
    items.shrink_to_fit();
  }
  for (std::size_t i = 0; i < m.datas.size(); ++i) {
    const DataSegment& seg = m.datas[i];
    if (!seg.active) continue;
    const auto offset = static_cast<std::uint32_t>(eval(seg.offset));
    if (!inst.memory_->write(offset, std::span(m.bytes).subspan(seg.begin, seg.size)))
      return std::unexpected(ExecError{Outcome::Trapped, "out of bounds memory access"});
    inst.data_dropped_[i] = true;
  }
  if (m.start) {
    // A start function takes and returns nothing; the single word just gives invoke a real buffer.
    std::vector<std::uint64_t> io(1);
    auto ran = invoke(inst.funcs_[*m.start], io.data(), nullptr);
    if (!ran) return std::unexpected(ran.error());
  }
  return &inst;
}

ExecResult<std::vector<std::uint64_t>> Store::call(Func* func, std::span<const std::uint64_t> args) {
  if (args.size() != func->type->params.size())
    return std::unexpected(ExecError{Outcome::Trapped, "wrong number of arguments"});
  // One buffer carries arguments in and results out, so it is sized for the larger side: 2
  // parameters and 1 result give 3 words, cut to 1 at the end. The extra word keeps it non-empty.
  std::vector<std::uint64_t> io(std::max(func->type->params.size(), func->type->results.size()) + 1);
  std::copy(args.begin(), args.end(), io.begin());
  auto ran = invoke(func, io.data(), nullptr);
  if (!ran) return std::unexpected(ran.error());
  io.resize(func->type->results.size());
  return io;
}

ExecResult<void> Store::invoke(Func* func, std::uint64_t* io, Instance* caller) {
  if (func->is_host()) {
    Caller c{*this, caller};
    // The arguments are copied because results are written to the same words: a host function that
    // sets results[0] before reading args[0] would otherwise lose its argument.
    std::vector<std::uint64_t> args(io, io + func->type->params.size());
    auto r = func->host(c, args, std::span(io, func->type->results.size()));
    if (!r) return std::unexpected(ExecError{Outcome::Trapped, r.error()});
    return {};
  }
  return Interpreter::run(*this, func, io);
}

}  // namespace zarndb::plugins::wasm
