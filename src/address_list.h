// Lists of unsigned integers from Python (address lists, gap lists), rendered in
// signature lines as `List[int]`.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

namespace trel {

// A growable array that only changes how its parameter reads in a signature
// line; it passes to any parameter of type std::vector<T>.
template <typename T>
struct IntList : std::vector<T> {};

}  // namespace trel

namespace pybind11 {
namespace detail {

// The stock list conversion (any sequence but str and bytes, each element through
// the integer caster, a failing len() passed through), under the name `List[int]`
// where pybind11 2.12 and later would write `list[int]`.
template <typename T>
struct type_caster<trel::IntList<T>> : list_caster<trel::IntList<T>, T> {
  static constexpr auto name = const_name("List[int]");
};

}  // namespace detail
}  // namespace pybind11
