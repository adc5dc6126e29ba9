// Instances of trel's classes that never ran __init__ (made by cls.__new__(cls), or by
// an unpickling that brought no state) hold no object: pybind11 would hand a method
// raw memory for one. Every argument of these classes is checked here first, and such
// an instance is a TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <typeinfo>

namespace trel {

// The caster of a bound class T that refuses an instance without its object.
template <typename T>
struct InitializedOnly : pybind11::detail::type_caster_base<T> {
  bool load(pybind11::handle src, bool convert) {
    namespace detail = pybind11::detail;
    const detail::type_info* info = detail::get_type_info(typeid(T));
    // Exact type checks only: no Python code (an __instancecheck__) runs here.
    if (info != nullptr && src && PyObject_TypeCheck(src.ptr(), info->type)) {
      auto* inst = reinterpret_cast<detail::instance*>(src.ptr());
      const detail::value_and_holder held = inst->get_value_and_holder(info, false);
      if (!held || !held.holder_constructed()) {
        throw pybind11::type_error(std::string("this ") + info->type->tp_name +
                                   " was never initialised: it was made by __new__ without "
                                   "__init__, or unpickled without its state");
      }
    }
    return detail::type_caster_base<T>::load(src, convert);
  }
};

}  // namespace trel
