#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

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

  TypedProgram::MachineFn function() const { return fn_; }

  ~MachineCode();
  MachineCode(const MachineCode&) = delete;
  MachineCode& operator=(const MachineCode&) = delete;

 private:
  MachineCode(void* memory, size_t size);

  void* memory_;
  size_t size_;
  TypedProgram::MachineFn fn_;
};

// Whether typed programs compiled from now on get machine code: on unless
// the environment variable TARNWICK_MACHINE_CODE is "0" when first asked.
// Programs already compiled keep what they have.
bool machine_code_enabled();
void set_machine_code_enabled(bool enabled);

}  // namespace tarnwick::dsl
