#pragma once

// Registering native search kernels
// =================================
//
// A native kernel is found by name when Python calls
//
//     graph.search_kernel(name, params, start_nodes, ...)
//
// `params` arrives as a JSON object (tarnwick::KernelParams, keys sorted).
// A kernel type K provides
//
//     static tarnwick::Result<K> from_params(const tarnwick::KernelParams&);
//
// which validates the parameters (its error reaches Python as ValueError)
// and is either
//
//   * a typed kernel (tarnwick::TypedKernel in traversal/typed.h): it names
//     the payload columns it needs and receives them decoded into its own
//     Node and Edge types. Typed kernels run on graphs built from Arrow
//     tables and on graphs loaded with Graph.from_parquet, eager or lazy;
//     with lazy payloads only the rows the search reaches are read.
//   * a legacy kernel (tarnwick::Kernel in traversal/kernel.h): it reads
//     payload columns by name through the EdgeCtx of each edge. Legacy
//     kernels run on graphs built from Arrow tables only.
//
// A name may be registered once of each kind; a search uses the typed
// registration when there is one. Register at namespace scope in any
// source file of your extension module:
//
//     TARNWICK_REGISTER_TYPED_KERNEL(my_kernel_typed, "my_kernel", MyKernelTyped);
//     TARNWICK_REGISTER_KERNEL(my_kernel_legacy, "my_kernel", MyKernel);
//
// The first argument is a C++ identifier unique within the translation
// unit; the second is the name Python uses. Registration happens while the
// dynamic loader loads the module, before its Python init function runs,
// and lands on the lists of the module the registration is linked into.
//
// Build the module with the CMake function of cmake/tarnwick.cmake:
//
//     tarnwick_add_extension(my_kernels SOURCES src/my_kernels.cpp)
//
// which produces a Python extension module `my_kernels` holding the whole
// engine, the Python classes (Graph, Kernel, Traversal, ...) and your
// kernels beside the built-in ones. Because the kernel sources are the
// module's own, the linker keeps their registrations; a registration
// placed in a static library would be dropped unless something in the
// module referenced its translation unit.
//
// See examples/plugin/ in the source tree for a complete example.

#include "traversal/registry.h"

namespace tarnwick::plugin {

// Pushes a legacy kernel K onto the load-time list when constructed.
// Construct one per registration as a static object.
template <class K>
class KernelRegistrar {
 public:
  explicit KernelRegistrar(std::string_view name) : entry_{name, &build_runner<K>}, node_{&entry_} {
    push_registration(kernel_list(), node_);
  }
  KernelRegistrar(const KernelRegistrar&) = delete;
  KernelRegistrar& operator=(const KernelRegistrar&) = delete;

 private:
  KernelEntry entry_;
  KernelNode node_;
};

// Pushes a typed kernel K onto the load-time list when constructed.
template <class K>
class TypedKernelRegistrar {
 public:
  explicit TypedKernelRegistrar(std::string_view name) : entry_{name, &build_typed_runner<K>}, node_{&entry_} {
    push_registration(typed_kernel_list(), node_);
  }
  TypedKernelRegistrar(const TypedKernelRegistrar&) = delete;
  TypedKernelRegistrar& operator=(const TypedKernelRegistrar&) = delete;

 private:
  TypedKernelEntry entry_;
  TypedKernelNode node_;
};

}  // namespace tarnwick::plugin

#define TARNWICK_REGISTER_KERNEL(ident, name, Type) \
  static ::tarnwick::plugin::KernelRegistrar<Type> tarnwick_kernel_registration_##ident{name}

#define TARNWICK_REGISTER_TYPED_KERNEL(ident, name, Type) \
  static ::tarnwick::plugin::TypedKernelRegistrar<Type> tarnwick_typed_kernel_registration_##ident{name}
