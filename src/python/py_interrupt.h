#pragma once

#include "common/interrupt.h"
#include "traversal/config.h"
#include "traversal/progress.h"

namespace tarnwick::python {

// What a long call made from Python hands the native layers: an interrupt
// whose check asks the interpreter for pending signals (the calling thread
// holds the interpreter lock throughout, so it may), and a progress output
// writing through sys.stderr, which a notebook shows and file descriptor 2
// may not be.
class CallControl {
 public:
  CallControl();
  CallControl(const CallControl&) = delete;
  CallControl& operator=(const CallControl&) = delete;

  Interrupt& interrupt() { return interrupt_; }
  // Points the options at this object, which must outlive the search.
  void attach(RunOptions& options);

  // Raises the exception a signal handler raised during the call
  // (KeyboardInterrupt for Ctrl-C), in place of any result.
  void raise_if_interrupted() const;

 private:
  Interrupt interrupt_;
  ProgressOutput progress_;
};

}  // namespace tarnwick::python
