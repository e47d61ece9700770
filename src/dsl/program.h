#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "dsl/arrow_value.h"
#include "dsl/bind.h"
#include "dsl/eval.h"
#include "dsl/scalar.h"
#include "dsl/value.h"
#include "graph/identity.h"

namespace tarnwick::dsl {

// A bound expression over numbers, booleans and Null compiled into a flat
// register program: the per-edge expressions of most searches, evaluated
// without the tree walk's dispatch, Result values or operand spans.
//
// The program only ever answers what the tree walk would answer. Whatever it
// does not handle the same way at run time (every error, a state slot
// holding a string, list or struct, NaN in an ordering) makes `run` decline,
// and the caller evaluates the tree, which gives the value or the error.
// Expressions are pure, so evaluating again is safe.
class Program {
 public:
  // Which row a column or id reads.
  enum class Row : uint8_t { Src = 0, Dest = 1, Edge = 2 };

  // Absent when the expression uses anything outside the subset: strings,
  // lists, structs, string ids, list elements, or shapes the tree walk
  // reports as malformed.
  static std::optional<Program> compile(const BoundExpr& expr, const Identity& identity);

  // The value for the edge in ctx, or false to leave it to the tree walk.
  bool run(const EvalCtx& ctx, Value& out) const;
  // run() without building a Value.
  bool run_scalar(const EvalCtx& ctx, dsl::Scalar& out) const;

  // Starts loading the cells the program reads for this edge (payload
  // values and validity, integer ids) without waiting for them, so that the
  // cache misses of several edges overlap instead of following each other.
  void prefetch(uint32_t src, uint32_t dest, uint32_t edge) const {
    for (const Touch& t : touches_) {
      const uint64_t row = t.row == Row::Src ? src : t.row == Row::Dest ? dest : edge;
      __builtin_prefetch(t.base + ((static_cast<uint64_t>(t.offset) + row) * t.bits >> 3));
    }
  }

  enum class Truth : uint8_t { False, True, Decline };
  // truthy(value) without building the value; Decline where `run` would
  // decline or the value is neither boolean nor Null.
  Truth decide(const EvalCtx& ctx) const;

  // Edges evaluated together by decide_batch.
  static constexpr size_t kBatch = 16;

  // decide() for up to kBatch edges from ctx.src that share ctx's state:
  // out[k] is what decide() gives for (ctx.src, dests[k], edges[k]). Each
  // instruction runs over all the edges before the next one, so dispatch
  // is paid once per batch, and the loads of different edges overlap.
  void decide_batch(const EvalCtx& ctx, const NodeIndex* dests, const EdgeRow* edges, size_t n, Truth* out) const;

  // A register.
  using Scalar = dsl::Scalar;

  // Instruction codes. The binary operators have one code each, in the
  // order of ScalarOp from Eq to BitXor, so that each is its own branch of
  // the dispatch.
  enum class Code : uint8_t {
    Literal,  // not emitted: literals are constants in the first registers
    State,
    NodeId,  // dense or integer ids of src/dest
    EdgeId,
    LoadBool,
    LoadI8,
    LoadI16,
    LoadI32,
    LoadI64,
    LoadU8,
    LoadU16,
    LoadU32,
    LoadU64,
    LoadF32,
    LoadF64,
    Eq,
    NotEq,
    Lt,
    LtEq,
    Gt,
    GtEq,
    Plus,
    Minus,
    Multiply,
    Divide,
    Modulus,
    BitAnd,
    BitOr,
    BitXor,
    Unary,  // unary scalar operator in `op`
    MaskIfAny,
    // Short-circuit And/Or: the left operand in `a` decides alone when its
    // truth equals `decisive` (result in dst, jump to `aux`).
    ShortCircuit,
    Truth,           // dst = Bool(truthy(a))
    JumpUnlessTrue,  // the ternary predicate in `a`; target in `aux`
    Jump,
    Move,
    End,
  };

  struct Instr {
    Code code = Code::End;
    Row row = Row::Edge;
    ScalarOp op = ScalarOp::Plus;  // Unary
    bool decisive = false;         // ShortCircuit
    uint16_t dst = 0, a = 0, b = 0, c = 0;
    uint32_t aux = 0;                   // jump target, state slot
    const void* values = nullptr;       // column values; integer ids (null for dense ids)
    const uint8_t* validity = nullptr;  // null when the column has no nulls
    int64_t offset = 0;                 // bit offset of the column; rows with an id
  };

  static constexpr size_t kMaxRegisters = 64;

 private:
  Program() = default;
  // The result register after running, or null to decline.
  const Scalar* execute(const EvalCtx& ctx, Scalar* regs) const;

  // One memory location read per edge: base + (offset + row) * bits / 8.
  struct Touch {
    const uint8_t* base;
    int64_t offset;
    uint32_t bits;
    Row row;
  };
  void collect_touches();
  void collect_merges();

  std::vector<Instr> code_;              // ends with End
  std::vector<Touch> touches_;
  std::vector<Scalar> constants_;        // registers 0..constants_.size() - 1
  std::vector<ColumnReader> columns_;    // keep the read buffers alive
  // Registers written by more than one instruction (ternary and And/Or
  // results): in a batch an edge may read one it never wrote, on a branch
  // it skips, so they start as Null.
  std::vector<uint16_t> merges_;
  uint16_t result_ = 0;
  uint16_t registers_ = 0;

  friend class ProgramBuilder;
};

// Where a compiled program reads a column or an id, for the untyped and the
// typed compilers alike. Absent for state slots, string ids and columns of
// types no load reads (strings, lists, structs). The loads of both
// instruction sets follow ColumnReader::Type from Boolean to Float64.
struct ColumnRead {
  bool id;                  // an integer id rather than a payload column
  ColumnReader::Type type;  // of the column; UInt64 for ids
  Program::Row row;
  const void* values;       // column values; integer ids (null for dense ids)
  const uint8_t* validity;  // null when the column has no nulls
  int64_t offset;           // bit offset of the column; for ids, the rows that have one

  static std::optional<ColumnRead> of(const BoundColumn& column, const Identity& identity);

  // Points an instruction of either instruction set at this location.
  template <class I>
  void place(I& in) const {
    in.row = row;
    in.values = values;
    in.validity = validity;
    in.offset = offset;
  }

  // The bits of one cell of a column a load reads, from Boolean (1) to
  // Float64 (64); 0 for the other types.
  static uint32_t bits(ColumnReader::Type type);
  // The same for the load code `code` of an instruction set whose loads run
  // from `first` (Boolean) to `last` (Float64) in ColumnReader::Type's order.
  template <class C>
  static uint32_t load_bits(C code, C first, C last) {
    if (code < first || code > last) return 0;
    return bits(static_cast<ColumnReader::Type>(static_cast<int>(code) - static_cast<int>(first)));
  }
};

}  // namespace tarnwick::dsl
