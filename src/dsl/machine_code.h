#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dsl/typed_program.h"

namespace tarnwick::dsl {

// A typed program translated to straight-line machine code for one edge:
// each instruction becomes a few native instructions on the register file
// in memory, with no dispatch between them, and any value outside the
// program's types returns at once (the interpreter's decline, taken
// early: a declined run's registers are never read). Only on x86-64
// Linux, and only where the system lets a process map executable memory;
// elsewhere, or when switched off, programs keep to the interpreter.
class MachineCode {
 public:
  // Absent when the platform or the system gives no executable memory.
  static std::shared_ptr<const MachineCode> compile(std::span<const TypedProgram::Instr> code,
                                                    std::span<const int64_t> constants,
                                                    std::span<const uint16_t> constant_registers);

  // The whole of an edge for a kernel whose states are scalars, from a
  // program of TypedProgram::compile_edge: visit, and when it admits the
  // edge, the rest, with update k's value written to slot update_slots[k]
  // of the new state. From a program of TypedProgram::compile_accept, the
  // accept part alone, for an edge visit is known to admit. The function
  // is an EdgeFn.
  //
  // With visit, there is also a BatchFn (see batch_function), which stores
  // for each edge the code batch_codes gives its EdgeOutcome, so that its
  // caller reads its own codes without a translation. None unless the
  // code of Stop is that of Open plus one, and Open's at most 127.
  using BatchCodes = std::array<uint8_t, 5>;
  static constexpr BatchCodes kOutcomeCodes = {0, 1, 2, 3, 4};  // each outcome itself
  static std::shared_ptr<const MachineCode> compile_edge(const TypedProgram& program,
                                                         std::span<const size_t> update_slots,
                                                         const BatchCodes& batch_codes = kOutcomeCodes);

  // What an EdgeFn returns. The declines leave the edge to the others: on
  // VisitDeclined nothing is known, on AcceptDeclined visit admitted it.
  // Either way the new state's slots may have been written.
  enum class EdgeOutcome : uint32_t { Reject = 0, Open = 1, Stop = 2, VisitDeclined = 3, AcceptDeclined = 4 };
  using EdgeFn = uint32_t (*)(const TypedProgram::MachineArgs*, int64_t* regs, Scalar* new_slots);

  TypedProgram::MachineFn function() const { return fn_; }
  EdgeFn edge_function() const { return reinterpret_cast<EdgeFn>(memory_); }

  // A batch of edges leaving one node with one parent state, for code of
  // compile_edge with visit (see batch_function). NodeIndex and EdgeRow
  // are both 32-bit.
  struct BatchArgs {
    const uint32_t* dests;
    const uint32_t* edges;
    uint64_t size;
    uint8_t* outcomes;  // each edge's code (see compile_edge)
    Scalar* states;     // the first edge's new state
    uint64_t stride;    // the size of a state: a nonzero multiple of 16 bytes, from one to the next
  };
  // Runs the edges of `batch` in order, each as edge_function() would with
  // args' dest and edge those of the edge (args' own are not read). Where
  // visit admits an edge, its new state starts as a copy of the `stride`
  // bytes at args' scalars, the parent's. What every edge shares (the
  // parent's slots, the source's cells, and what follows from them alone)
  // is computed once first: where that declines, it returns nonzero and no
  // edge is run. Otherwise it returns 0.
  using BatchFn = uint32_t (*)(const TypedProgram::MachineArgs* args, int64_t* regs, const BatchArgs* batch);
  BatchFn batch_function() const {
    return batch_ == 0 ? nullptr : reinterpret_cast<BatchFn>(static_cast<uint8_t*>(memory_) + batch_);
  }

  ~MachineCode();
  MachineCode(const MachineCode&) = delete;
  MachineCode& operator=(const MachineCode&) = delete;

 private:
  MachineCode(void* memory, size_t size);
  static std::shared_ptr<MachineCode> place(const std::vector<uint8_t>& bytes);

  void* memory_;
  size_t size_;
  TypedProgram::MachineFn fn_;
  size_t batch_ = 0;  // offset of the BatchFn; 0 without one
};

// Whether typed programs compiled from now on get machine code: on unless
// the environment variable TARNWICK_MACHINE_CODE is "0" when first asked.
// Programs already compiled keep what they have.
bool machine_code_enabled();
void set_machine_code_enabled(bool enabled);

}  // namespace tarnwick::dsl
