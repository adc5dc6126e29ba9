#include "thread_control.h"

#include <stdexcept>

#include "parallel.h"

namespace py = pybind11;

namespace trel {

namespace {

// set_num_threads(n): None, or an int (not a bool), as setThreadCount takes it.
PyObject* setNumThreads(PyObject* /*module*/, PyObject* n) {
  long long threads = 0;
  if (n != Py_None) {
    if (!PyLong_Check(n) || PyBool_Check(n)) {
      PyErr_Format(PyExc_TypeError, "set_num_threads takes an int or None, not %s", Py_TYPE(n)->tp_name);
      return nullptr;
    }
    int overflow = 0;
    threads = PyLong_AsLongLongAndOverflow(n, &overflow);
    if (threads == -1 && PyErr_Occurred()) return nullptr;
    if (overflow != 0) threads = overflow > 0 ? kMostThreads + 1LL : -1;  // refused below
  }
  try {
    setThreadCount(threads);
  } catch (const std::invalid_argument& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* getNumThreads(PyObject* /*module*/, PyObject* /*unused*/) { return PyLong_FromLong(teamSize()); }

// The signature lines (before "--") are what inspect.signature and help show.
PyMethodDef kFunctions[] = {
    {"set_num_threads", setNumThreads, METH_O,
     "set_num_threads(n, /)\n--\n\n"
     "Every parallel region of trel, in every thread of this process, takes n threads (1 to "
     "1024) from now on; None or 0 follows the OpenMP runtime's controls again "
     "(OMP_NUM_THREADS, threadpoolctl). Effective at once, in a process that has already "
     "imported trel (a Dask, Ray or Spark worker) too."},
    {"get_num_threads", getNumThreads, METH_NOARGS,
     "get_num_threads()\n--\n\n"
     "The number of threads trel's next parallel region in this thread takes: the count set "
     "by set_num_threads, else the OpenMP runtime's; 1 in a forked child."},
    {nullptr, nullptr, 0, nullptr}};

// A class attribute that threadpoolctl calls as a method, without the instance.
py::object staticMethod(py::handle f) {
  PyObject* method = PyStaticMethod_New(f.ptr());
  if (method == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(method);
}

}  // namespace

void bindThreadControl(py::module_& trel) {
  const py::object name = trel.attr("__name__");
  for (PyMethodDef* def = kFunctions; def->ml_name != nullptr; ++def) {
    // Bound to the module itself, so that pickle finds them as trel.<name>.
    PyObject* f = PyCFunction_NewEx(def, trel.ptr(), name.ptr());
    if (f == nullptr) throw py::error_already_set();
    trel.add_object(def->ml_name, py::reinterpret_steal<py::object>(f));
  }
}

void registerThreadpoolController(py::module_& trel) {
  try {
    const py::module_ threadpoolctl = py::module_::import("threadpoolctl");
    if (!py::hasattr(threadpoolctl, "register") || !py::hasattr(threadpoolctl, "LibController")) return;
    // The controller is matched to this module's shared library by its file name.
    py::dict body;
    body["__module__"] = "trel";
    body["__doc__"] = "trel's thread count, as threadpoolctl reads and limits it.";
    body["user_api"] = "openmp";
    body["internal_api"] = "trel";
    body["filename_prefixes"] = py::make_tuple("trel.");
    body["get_num_threads"] = staticMethod(trel.attr("get_num_threads"));
    body["set_num_threads"] = staticMethod(trel.attr("set_num_threads"));
    const py::object version = trel.attr("__version__");
    body["get_version"] = staticMethod(py::cpp_function([version]() { return version; }));
    // type() takes LibController's metaclass, which checks the abstract methods above.
    const py::object controller = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
        "TrelThreadpoolController", py::make_tuple(threadpoolctl.attr("LibController")), body);
    threadpoolctl.attr("register")(controller);
  } catch (const py::error_already_set&) {
    // trel works without threadpoolctl; a failing import or registration only means
    // that threadpoolctl does not see trel. The error was fetched and is cleared.
  } catch (const std::exception&) {
    // The same for a value pybind11 could not convert.
  }
}

}  // namespace trel
