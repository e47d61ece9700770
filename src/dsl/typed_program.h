#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dsl/arrow_value.h"
#include "dsl/bind.h"
#include "dsl/eval.h"
#include "dsl/program.h"
#include "dsl/scalar.h"
#include "graph/identity.h"

namespace tarnwick::dsl {

class MachineCode;

// What a state slot is assumed to hold when a typed program reads it. The
// assumption is checked on every read; a slot holding anything else (Null,
// an integer beyond int64, another kind) makes the program decline.
enum class SlotType : uint8_t { Unknown, Int, F64, Bool };

// The slot type a scalar fits, Unknown for Null and integers beyond int64.
SlotType slot_type_of(const Scalar& s);

// A compiled program whose every value has a type fixed at compile time
// (an integer that fits int64, a float or a boolean, never Null), kept as
// a bare 8-byte word: no kind tests, no 128-bit arithmetic, and no
// branches, since both sides of a ternary or And/Or are computed and the
// answer selected.
//
// Like Program, it only ever answers what the tree walk would: anything
// outside its types at run time (a null cell, an overflow, NaN in an
// ordering, a slot not of its assumed type, and, conservatively, any such
// case on a side the tree walk would not have taken) makes it decline, and
// the caller asks the untyped program, then the tree walk.
class TypedProgram {
 public:
  // Absent where the expression may produce Null or a type outside the
  // three, or reads a slot of type Unknown. Slots are read from
  // EvalCtx::scalars only.
  static std::optional<TypedProgram> compile(const BoundExpr& expr, const Identity& identity,
                                             std::span<const SlotType> slots);

  // A slot's update in an accept program.
  struct Update {
    size_t slot;
    const BoundExpr* expr;
  };
  // One program for what follows visit admitting an edge: its outputs are
  // each update's new value in the order given (all read the parent state),
  // then stop's answer on the new state, whose updated slots are the
  // updates' values. A value computed by more than one expression is
  // computed once. Absent unless every expression compiles and every update
  // gives values.
  static std::optional<TypedProgram> compile_accept(std::span<const Update> updates, const BoundExpr& stop,
                                                    const Identity& identity, std::span<const SlotType> slots);
  // The whole of an edge as one program, for MachineCode::compile_edge:
  // visit's answer first, then an accept program's outputs. Its first
  // visit_code() instructions compute visit, and the rest may use their
  // values, so that what visit and the updates share (a state slot, a
  // payload cell, a sum) is computed once per edge. Not run here: it has
  // no machine code of its own, and run_accept would not read it right.
  static std::optional<TypedProgram> compile_edge(const BoundExpr& visit, std::span<const Update> updates,
                                                  const BoundExpr& stop, const Identity& identity,
                                                  std::span<const SlotType> slots);

  // The type of every value the program gives (of its first output).
  SlotType result_type() const { return outputs_.front().type; }
  // Whether run_scalar can answer: false when an integer result's kind
  // (signed or unsigned) depends on which value produced it, as when the
  // expression is a bare state slot.
  bool gives_values() const { return gives_values(outputs_.front()); }

  // The bytes of the columns and ids the program reads (each once), over
  // a graph of `nodes` nodes and `edges` edges: how much memory its loads
  // range over, and so whether they are likely to hit the cache.
  uint64_t footprint(uint64_t nodes, uint64_t edges) const;

  // The runs are inline down to the interpreter: they are the per-edge
  // path of a search.

  // The value for the edge in ctx, or false to leave it to the others.
  bool run_scalar(const EvalCtx& ctx, Scalar& out) const {
    if (!gives_values()) return false;
    int64_t regs[kMaxRegisters];
    if (run_one(ctx, regs) != 0) return false;
    out = scalar_of(outputs_.front(), regs[outputs_.front().reg]);
    return true;
  }

  Program::Truth decide(const EvalCtx& ctx) const {
    if (result_type() != SlotType::Bool) return Program::Truth::Decline;
    int64_t regs[kMaxRegisters];
    if (run_one(ctx, regs) != 0) return Program::Truth::Decline;
    return regs[outputs_.front().reg] != 0 ? Program::Truth::True : Program::Truth::False;
  }

  // As Program::decide_batch.
  void decide_batch(const EvalCtx& ctx, const NodeIndex* dests, const EdgeRow* edges, size_t n,
                    Program::Truth* out) const {
    if (result_type() != SlotType::Bool) {
      std::fill_n(out, n, Program::Truth::Decline);
      return;
    }
    if (machine_fn_ != nullptr) {
      MachineArgs args{ctx.scalars.data(), ctx.scalars.size(), ctx.src, 0, 0, ctx.identity != nullptr};
      const uint16_t reg = outputs_.front().reg;
      int64_t regs[kMaxRegisters];
      for (size_t l = 0; l < n; ++l) {
        args.dest = dests[l];
        args.edge = edges[l];
        out[l] = machine_fn_(&args, regs) != 0 ? Program::Truth::Decline
                 : regs[reg] != 0              ? Program::Truth::True
                                               : Program::Truth::False;
      }
      return;
    }
    int64_t regs[kMaxRegisters * Program::kBatch];
    const uint32_t declined = execute<Program::kBatch>(ctx, dests, edges, n, regs);
    const int64_t* result = regs + outputs_.front().reg * Program::kBatch;
    for (size_t l = 0; l < n; ++l) {
      out[l] = (declined >> l & 1) != 0 ? Program::Truth::Decline
               : result[l] != 0         ? Program::Truth::True
                                        : Program::Truth::False;
    }
  }

  // For a program from compile_accept: update k's new value in values[k]
  // and stop's answer, or false to leave the edge to the others. Inline,
  // as it runs once per admitted edge.
  bool run_accept(const EvalCtx& ctx, Scalar* values, bool& stop) const {
    int64_t regs[kMaxRegisters];
    if (run_one(ctx, regs) != 0) return false;
    const size_t updates = outputs_.size() - 1;
    for (size_t k = 0; k < updates; ++k) values[k] = scalar_of(outputs_[k], regs[outputs_[k].reg]);
    stop = regs[outputs_.back().reg] != 0;
    return true;
  }

  enum class Code : uint8_t {
    StateInt,
    StateF64,
    StateBool,
    Id,  // node or edge id: integer ids in `values`, dense when null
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
    IntToF,
    AddI,
    SubI,
    MulI,
    ModI,
    ModK,  // a % slot, slot a constant in [1, 2^32); offset holds its reciprocal
    AndI,
    OrI,
    XorI,
    EqI,  // also booleans, which are 0 and 1
    NeI,
    LtI,
    LeI,
    GtI,
    GeI,
    AddF,
    SubF,
    MulF,
    DivF,
    EqF,
    NeF,
    LtF,
    LeF,
    GtF,
    GeF,
    NotB,
    AndB,
    OrB,
    Select,    // a ? b : c
    NonNeg,    // a, declining when negative
    MaskIfAny,  // (a & b) == 0 ? 0 : c, declining when a or b is negative
    End,
  };

  // Which kind an integer result takes: the tree walk's integers carry a
  // signed or unsigned kind that the typed program does not keep, so it is
  // worked out from the instruction that made the value.
  enum class IntKind : uint8_t { I64, U64, Sign /* unsigned unless negative */, Varies };

  struct Instr {
    Code code = Code::End;
    Program::Row row = Program::Row::Edge;
    uint16_t dst = 0, a = 0, b = 0, c = 0;
    uint32_t slot = 0;                  // State*
    const void* values = nullptr;       // column values; integer ids
    const uint8_t* validity = nullptr;  // null when the column has no nulls
    int64_t offset = 0;                 // bit offset of the column; Id: rows with an id
  };

  static constexpr size_t kMaxRegisters = 96;

  // What machine code for one edge is called with (see MachineCode): the
  // run's inputs as plain words at fixed offsets. It returns nonzero to
  // decline, else leaves every register as the interpreter would.
  struct MachineArgs {
    const Scalar* scalars;
    uint64_t slots;
    uint64_t src;
    uint64_t dest;
    uint64_t edge;
    uint64_t identity;  // nonzero when ids can be read
  };
  using MachineFn = uint32_t (*)(const MachineArgs*, int64_t* regs);

  // Whether the program runs as machine code rather than interpreted.
  bool has_machine_code() const { return machine_fn_ != nullptr; }

  // For a program from compile_edge: how many of its first instructions
  // compute visit; absent for any other program.
  std::optional<size_t> visit_code() const { return visit_code_; }

 private:
  struct Output {
    uint16_t reg;
    SlotType type;
    IntKind kind;  // Int only
  };

  TypedProgram() = default;
  static bool gives_values(const Output& out) { return out.type != SlotType::Int || out.kind != IntKind::Varies; }
  static Scalar scalar_of(const Output& out, int64_t word) {
    switch (out.type) {
      case SlotType::Bool: return bool_scalar(word != 0);
      case SlotType::F64: return f64_scalar(std::bit_cast<double>(word));
      default: break;
    }
    switch (out.kind) {
      case IntKind::I64: return i64_scalar(word);
      case IntKind::U64: return u64_scalar(static_cast<uint64_t>(word));
      default: return word < 0 ? i64_scalar(word) : u64_scalar(static_cast<uint64_t>(word));
    }
  }
  uint32_t run_one(const EvalCtx& ctx, int64_t* regs) const {
    if (machine_fn_ != nullptr) {
      const MachineArgs args{ctx.scalars.data(), ctx.scalars.size(), ctx.src, ctx.dst, ctx.edge,
                             ctx.identity != nullptr};
      return machine_fn_(&args, regs);
    }
    return execute<1>(ctx, &ctx.dst, &ctx.edge, 1, regs);
  }
  // Instantiated for 1 and Program::kBatch lanes.
  template <size_t W>
  uint32_t execute(const EvalCtx& ctx, const NodeIndex* dests, const EdgeRow* edges, size_t n,
                   int64_t* regs) const;

  std::vector<Instr> code_;  // ends with End
  std::vector<int64_t> constants_;  // constants_[k] goes to constant_registers_[k]
  std::vector<uint16_t> constant_registers_;
  std::vector<ColumnReader> columns_;  // keep the read buffers alive
  std::vector<Output> outputs_;
  std::shared_ptr<const MachineCode> machine_;  // shared by copies
  MachineFn machine_fn_ = nullptr;              // machine_'s, when there is one
  std::optional<size_t> visit_code_;            // see visit_code()

  friend class TypedProgramBuilder;
  friend class MachineCode;
};

}  // namespace tarnwick::dsl
