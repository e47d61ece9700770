#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "dsl/dsl_kernel.h"
#include "graph/ids.h"
#include "python/py_kernel.h"
#include "traversal/config.h"

namespace tarnwick::python {

// The state behind a Python `Traversal`: a kernel and the options of the
// searches to run with it. Holds its own copy of the kernel, so the `Kernel`
// object it came from may go. Bound to the thread that created it.
class PyTraversal {
 public:
  // Raises ValueError for an unknown strategy, before copying anything.
  static PyTraversal make(const PyKernel& kernel, std::vector<OwnedGraphId> start_nodes,
                          std::optional<uint64_t> max_depth, std::optional<uint64_t> max_paths,
                          std::string_view strategy, bool parallel, bool intermediate_states, bool progress);

  // Raises unless called on the creating thread.
  void check_thread() const;

  const dsl::DslKernel& kernel() const { return kernel_; }
  // The options of one search: start nodes in the caller's order, simple
  // paths only (max_revisits 0).
  RunOptions options() const;

 private:
  explicit PyTraversal(dsl::DslKernel kernel) : kernel_(std::move(kernel)), owner_(std::this_thread::get_id()) {}

  std::optional<uint64_t> max_depth_;
  std::optional<uint64_t> max_paths_;
  dsl::DslKernel kernel_;
  std::vector<OwnedGraphId> start_nodes_;
  Strategy strategy_ = Strategy::Dfs;
  bool parallel_ = true;
  bool intermediate_states_ = false;
  bool progress_ = false;
  std::thread::id owner_;
};

void register_traversal(pybind11::module_& m);

}  // namespace tarnwick::python
