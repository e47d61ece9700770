#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <thread>

#include "dsl/dsl_kernel.h"
#include "dsl/value.h"

namespace tarnwick::python {

// The state behind a Python `Kernel`: the four user expressions, parsed once
// and never changed. Bound to the thread that created it.
class PyKernel {
 public:
  explicit PyKernel(dsl::DslKernel kernel) : kernel_(std::move(kernel)), owner_(std::this_thread::get_id()) {}

  // Raises unless called on the creating thread.
  void check_thread() const;

  const dsl::DslKernel& kernel() const { return kernel_; }

 private:
  dsl::DslKernel kernel_;
  std::thread::id owner_;
};

// A str is taken as serialized Polars expression JSON; anything else must be
// a Polars expression, serialized through `meta.serialize(format="json")`.
std::string serialize_polars_expr(pybind11::handle object);

// A plain Python value (None, bool, int, float, str, list, dict) as a DSL
// value; TypeError for anything else.
dsl::Value py_to_value(pybind11::handle object);

void register_kernel(pybind11::module_& m);

}  // namespace tarnwick::python
