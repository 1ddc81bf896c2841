#pragma once
// The internal code that validated function bodies are translated into and
// that the interpreter runs. Every value lives in a 64-bit slot of the frame
// (parameters, locals, constants, then the operand stack, whose heights are
// known at translation), so instructions name their operand slots directly;
// branch targets are instruction indexes. i32 and f32 values are kept
// zero-extended in their slots. A load at offset 0 from an i32.add's sum
// is one instruction (the *Add loads: b + c is the address).
//
// Fuel: straight-line code is split into blocks, each opened by a Fuel
// instruction carrying the block's cost; every instruction records in `cum`
// how many WebAssembly instructions of its block have run once it has, which
// lets the interpreter be exact when the fuel left does not cover a block.
#include <cstdint>
#include <vector>

namespace zarndb::plugins::wasm {

#define ZARNDB_WASM_OPS(X)                                                                                \
  X(Nop) X(Fuel) X(Unreachable) X(Br) X(BrIf) X(BrUnless) X(BrTable) X(Return) X(Call) X(CallFunc)      \
  X(CallIndirect) X(Copy) X(Select) X(GlobalGet) X(GlobalSet)                                            \
  X(BrEqz32) X(BrNez32) X(BrEq32) X(BrNe32) X(BrLtS32) X(BrLtU32) X(BrGtS32) X(BrGtU32) X(BrLeS32)       \
  X(BrLeU32) X(BrGeS32) X(BrGeU32) X(BrEq64) X(BrNe64) X(BrLtS64) X(BrLtU64) X(BrGtS64) X(BrGtU64)     \
  X(BrLeS64) X(BrLeU64) X(BrGeS64) X(BrGeU64)                                                              \
  X(Load32) X(Load64) X(I32Load8S) X(Load8U) X(I32Load16S) X(Load16U) X(I64Load8S) X(I64Load16S)         \
  X(I64Load32S) X(Store8) X(Store16) X(Store32) X(Store64)                                                 \
  X(Load32Add) X(Load64Add) X(I32Load8SAdd) X(Load8UAdd) X(I32Load16SAdd) X(Load16UAdd) X(I64Load8SAdd)  \
  X(I64Load16SAdd) X(I64Load32SAdd)                                                                        \
  X(MemorySize) X(MemoryGrow) X(MemoryInit) X(DataDrop) X(MemoryCopy) X(MemoryFill)                        \
  X(TableGet) X(TableSet) X(TableSize) X(TableGrow) X(TableFill) X(TableCopy) X(TableInit) X(ElemDrop)   \
  X(RefIsNull) X(RefFunc)                                                                                  \
  X(I32Eqz) X(I32Eq) X(I32Ne) X(I32LtS) X(I32LtU) X(I32GtS) X(I32GtU) X(I32LeS) X(I32LeU) X(I32GeS)     \
  X(I32GeU) X(I64Eqz) X(I64Eq) X(I64Ne) X(I64LtS) X(I64LtU) X(I64GtS) X(I64GtU) X(I64LeS) X(I64LeU)     \
  X(I64GeS) X(I64GeU) X(F32Eq) X(F32Ne) X(F32Lt) X(F32Gt) X(F32Le) X(F32Ge) X(F64Eq) X(F64Ne) X(F64Lt)  \
  X(F64Gt) X(F64Le) X(F64Ge) X(I32Clz) X(I32Ctz) X(I32Popcnt) X(I32Add) X(I32Sub) X(I32Mul) X(I32DivS)  \
  X(I32DivU) X(I32RemS) X(I32RemU) X(I32And) X(I32Or) X(I32Xor) X(I32Shl) X(I32ShrS) X(I32ShrU)          \
  X(I32Rotl) X(I32Rotr) X(I64Clz) X(I64Ctz) X(I64Popcnt) X(I64Add) X(I64Sub) X(I64Mul) X(I64DivS)       \
  X(I64DivU) X(I64RemS) X(I64RemU) X(I64And) X(I64Or) X(I64Xor) X(I64Shl) X(I64ShrS) X(I64ShrU)          \
  X(I64Rotl) X(I64Rotr) X(F32Abs) X(F32Neg) X(F32Ceil) X(F32Floor) X(F32Trunc) X(F32Nearest) X(F32Sqrt) \
  X(F32Add) X(F32Sub) X(F32Mul) X(F32Div) X(F32Min) X(F32Max) X(F32Copysign) X(F64Abs) X(F64Neg)         \
  X(F64Ceil) X(F64Floor) X(F64Trunc) X(F64Nearest) X(F64Sqrt) X(F64Add) X(F64Sub) X(F64Mul) X(F64Div)   \
  X(F64Min) X(F64Max) X(F64Copysign) X(I32WrapI64) X(I32TruncF32S) X(I32TruncF32U) X(I32TruncF64S)       \
  X(I32TruncF64U) X(I64ExtendI32S) X(I64ExtendI32U) X(I64TruncF32S) X(I64TruncF32U) X(I64TruncF64S)      \
  X(I64TruncF64U) X(F32ConvertI32S) X(F32ConvertI32U) X(F32ConvertI64S) X(F32ConvertI64U)                \
  X(F32DemoteF64) X(F64ConvertI32S) X(F64ConvertI32U) X(F64ConvertI64S) X(F64ConvertI64U)                \
  X(F64PromoteF32) X(I32ReinterpretF32) X(I64ReinterpretF64) X(F32ReinterpretI32) X(F64ReinterpretI64)  \
  X(I32Extend8S) X(I32Extend16S) X(I64Extend8S) X(I64Extend16S) X(I64Extend32S)                          \
  X(I32TruncSatF32S) X(I32TruncSatF32U) X(I32TruncSatF64S) X(I32TruncSatF64U) X(I64TruncSatF32S)        \
  X(I64TruncSatF32U) X(I64TruncSatF64S) X(I64TruncSatF64U)

enum class Op : std::uint16_t {
#define ZARNDB_WASM_OP_ENUM(name) name,
  ZARNDB_WASM_OPS(ZARNDB_WASM_OP_ENUM)
#undef ZARNDB_WASM_OP_ENUM
      Count
};

// One instruction: the opcode, the block-relative cost, three operands
// (slots, indexes, targets or immediates as the opcode defines).
struct Ins {
  Op op = Op::Nop;
  std::uint16_t cum = 0;
  std::uint32_t a = 0;
  std::uint32_t b = 0;
  std::uint32_t c = 0;
};
static_assert(sizeof(Ins) == 16);

// A block's cost is at most this; longer straight-line code opens a new block.
inline constexpr std::uint32_t kMaxBlockCost = 0xffff;

struct CompiledFunc {
  std::uint32_t type_index = 0;
  std::uint32_t num_params = 0;
  std::uint32_t num_results = 0;
  std::uint32_t num_locals = 0;                // beyond the parameters
  std::vector<std::uint64_t> constants;        // slots [params + locals, ...), then the operand stack
  std::uint32_t frame_slots = 0;               // every slot the frame uses
  std::vector<Ins> code;
};

}  // namespace zarndb::plugins::wasm
