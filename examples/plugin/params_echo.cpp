// `params_echo` (legacy): shows what a kernel receives. Every path of one
// edge is a result, and its state holds the params as compact JSON, the
// way the builder saw them.

#include <string>

#include "traversal/plugin.h"

namespace {

struct ParamsEcho {
  using State = std::string;
  std::string params;

  static tarnwick::Result<ParamsEcho> from_params(const tarnwick::KernelParams& params) {
    return ParamsEcho{params.dump()};
  }

  tarnwick::Result<State> initial_state() const { return params; }
  tarnwick::Result<bool> visit(const tarnwick::EdgeCtx<State>&) const { return true; }
  tarnwick::Result<State> next_state(const tarnwick::EdgeCtx<State>& ctx) const { return ctx.state; }
  tarnwick::Result<bool> stop(const tarnwick::EdgeCtx<State>&) const { return true; }
  tarnwick::StateRow state_row(const State& state) const {
    return {{"params", tarnwick::dsl::Value::str(state)}};
  }
};

}  // namespace

TARNWICK_REGISTER_KERNEL(params_echo, "params_echo", ParamsEcho);
