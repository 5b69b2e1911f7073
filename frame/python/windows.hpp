// frame/python/windows.hpp: the window classes' records, made by the Series factories.
#pragma once

#include "core/py/ref.hpp"
#include "frame/table.hpp"

#include <optional>

namespace vorka::frame {

// Each holds its own snapshot of the series (the cells are shared and immutable; the name and
// labels are the snapshot's own).
struct Rolling {
  Series series;
  std::uint64_t window = 0;
  std::uint64_t min_periods = 0;
};
struct Expanding {
  Series series;
  std::uint64_t min_periods = 1;
};
struct Ewm {
  std::optional<double> span, alpha, halflife;
  Series series;
  std::uint64_t min_periods = 1;
  bool adjust = true;
};

py::Ref new_rolling(Rolling r);
py::Ref new_expanding(Expanding e);
py::Ref new_ewm(Ewm e);
PyTypeObject* rolling_type();
PyTypeObject* expanding_type();
PyTypeObject* ewm_type();

}  // namespace vorka::frame
