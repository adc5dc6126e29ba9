// trel's thread count from Python: set_num_threads and get_num_threads, and the same
// count under threadpoolctl, whose limits (threadpool_limits, ThreadpoolController)
// set trel's count as they set the OpenMP runtime's and give back the count they found.
#pragma once

#include <pybind11/pybind11.h>

namespace trel {

// Adds set_num_threads and get_num_threads to the module as plain module functions,
// which pickle by name: a cluster's client sends them to its workers as they are.
void bindThreadControl(pybind11::module_& trel);

// Registers trel's controller with threadpoolctl when it can be imported; without
// it, or if it refuses, nothing happens and no Python error is left pending.
void registerThreadpoolController(pybind11::module_& trel);

}  // namespace trel
