/*
 * Binds Model, the object from which the handle classes are created. A Model is loaded only
 * through from_file, which converts the path before the core touches any file. Every getter takes
 * the model's flag shared, so it raises RuntimeError while another call holds the flag
 * exclusively.
 */
#include "python/src/model.h"

#include <memory>

#include "python/src/conversions.h"
#include "python/src/docs.h"

namespace zav::python {

namespace py = pybind11;

void register_model(py::module_& m) {
    // No constructor is bound: Model() raises TypeError, instances come from from_file.
    py::class_<PyModel>(m, "Model", "A loaded speech model.\n\nCreated via Model.from_file().")
        .def_static(
            "from_file",
            [](py::object path) {
                // Path conversion errors are raised before any file access.
                std::string utf8 = to_path(path, "path");
                // Load failures leave sdk::Model::from_file as StatusError, and the registered
                // translator maps them to the module's exceptions.
                return std::make_unique<PyModel>(sdk::Model::from_file(utf8));
            },
            py::arg("path"),
            doc("from_file(path)",
                "Loads a model file (extension `.zavmodel`) from a str or os.PathLike path."))
        .def(
            "get_id",
            [](PyModel& self) {
                BorrowFlag::Shared hold(self.flag);
                return core_text(self.model.id());
            },
            doc("get_id($self)", "Returns the model's identifier string."))
        .def(
            "get_optimal_sample_rate",
            [](PyModel& self) {
                BorrowFlag::Shared hold(self.flag);
                return self.model.optimal_sample_rate();
            },
            doc("get_optimal_sample_rate($self)", "Returns the model's native sample rate in Hz."))
        .def(
            "get_optimal_block_size",
            [](PyModel& self, py::object sample_rate) {
                // The rate is converted before the hold, so a bad argument raises without touching
                // the flag.
                const uint32_t rate = to_u32(sample_rate, "sample_rate");
                BorrowFlag::Shared hold(self.flag);
                return self.model.optimal_block_size(rate);
            },
            py::arg("sample_rate"),
            doc("get_optimal_block_size($self, sample_rate)",
                "Returns the block size in frames that adds no buffering latency at `sample_rate`."));
}

}  // namespace zav::python
