// The axis rule shared by the chart series and the 3D chart: an array whose
// last axis holds the (x, y, z) of its points becomes three flat coordinate
// lists.
#pragma once

#include "pyclass.hpp"

namespace kovrel {

namespace axis_names {
inline const Name transpose("transpose"), flatten("flatten"), tolist("tolist");
}  // namespace axis_names

struct CoordinateLists {
    py::object x, y, z;
};

// points.transpose() reverses the axes, so part c of the result holds
// coordinate c of every point, the first leading axis of the input now varying
// fastest. The X list comes from part 0, Y from part 2 and Z from part 1: the
// second and third coordinates trade places on their way to the engine. All
// three are made before any is stored, so an array with fewer than three
// coordinates raises before anything changes.
inline CoordinateLists split_points(py::handle points) {
    using namespace axis_names;
    py::object parts = call_method(points, transpose);
    auto coordinate = [&](int c) { return call_method(call_method(parts[py::int_(c)], flatten), tolist); };
    CoordinateLists lists;
    lists.x = coordinate(0);
    lists.y = coordinate(2);
    lists.z = coordinate(1);
    return lists;
}

}  // namespace kovrel
