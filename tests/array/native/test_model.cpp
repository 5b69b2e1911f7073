// tests/array/native/test_model.cpp: the shape rules and errors that only native callers reach
// (array_broadcast_to, the error kinds the Python methods never raise), as the dataframe
// engine will use them.
#include <gtest/gtest.h>

#include "array/errors.hpp"
#include "array/ndarray.hpp"

namespace vorka::array {
namespace {

// Copies the elements into a plain vector, so a test can compare them with a braced list and a
// failure prints them.
std::vector<double> values(const NdArray& a) { return {a.data.begin(), a.data.end()}; }

// Returns the message of the NdArrayError that f throws. If f returns normally the text is "no
// error", so a missing throw shows up as a text mismatch; an exception of another type leaves the
// helper and fails the test.
template <class F>
std::string error_text(F f) {
  try {
    f();
  } catch (const NdArrayError& e) {
    return e.message();
  }
  return "no error";
}

TEST(ArrayModel, ShapesAndStrides) {
  struct Case {
    Dims dims;
    std::vector<std::uint64_t> strides;
    std::uint64_t count;
  };
  // Each stride is the product of the later dimensions: {2, 3, 4} gives 3*4 = 12, then 4, then 1,
  // with 24 elements. In {2, 0, 3} the zero makes the first stride and the count 0, and no
  // dimensions at all count as one element.
  for (const auto& c : {Case{{}, {}, 1}, Case{{2, 0, 3}, {0, 3, 1}, 0}, Case{{2, 3, 4}, {12, 4, 1}, 24}}) {
    ArrayShape s = array_shape_new(c.dims);
    EXPECT_EQ(std::vector<std::uint64_t>(s.strides.begin(), s.strides.end()), c.strides);
    EXPECT_EQ(s.count, c.count);
  }
  EXPECT_EQ(dims_text(Dims{}), "[]");
  EXPECT_EQ(dims_text(Dims{5}), "[5]");
  // The product is 2^64, one more than 64 bits can hold, so a plain multiplication would wrap to
  // 0. The expected error is std::bad_alloc and not an NdArrayError.
  EXPECT_THROW(array_shape_new(Dims{1ull << 32, 1ull << 32}), std::bad_alloc);
}

TEST(ArrayModel, BroadcastTo) {
  NdArray row = array_from_data(Data{1, 2}, Dims{2});
  // The source lacks the leading axis, so its two values repeat for each of the 3 rows.
  EXPECT_EQ(values(array_broadcast_to(row, array_shape_new(Dims{3, 2}))), (std::vector<double>{1, 2, 1, 2, 1, 2}));
  NdArray col = array_from_data(Data{1, 2}, Dims{2, 1});
  // Here the axis of length 1 is stretched, so each value repeats within its row.
  EXPECT_EQ(values(array_broadcast_to(col, array_shape_new(Dims{2, 3}))), (std::vector<double>{1, 1, 1, 2, 2, 2}));
  NdArray scalar = array_from_data(Data{7}, Dims{});
  EXPECT_EQ(values(array_broadcast_to(scalar, array_shape_new(Dims{}))), (std::vector<double>{7}));
  // A target axis of length 0 is allowed and gives an array without elements.
  EXPECT_TRUE(array_broadcast_to(row, array_shape_new(Dims{0, 2})).data.empty());
  NdArray three = array_from_data(Data{1, 2, 3}, Dims{3});
  EXPECT_EQ(error_text([&] { array_broadcast_to(three, array_shape_new(Dims{2})); }),
            "Cannot broadcast shapes [3] and [2]");
  NdArray two_by_three = array_from_data(Data{1, 2, 3, 4, 5, 6}, Dims{2, 3});
  // The trailing 3 agrees, but a target with fewer axes than the source is still refused.
  EXPECT_EQ(error_text([&] { array_broadcast_to(two_by_three, array_shape_new(Dims{3})); }),
            "Cannot broadcast shapes [2, 3] and [3]");
}

TEST(ArrayModel, FlatOffsets) {
  ArrayShape s = array_shape_new(Dims{2, 3});
  std::uint64_t ok[] = {1, 2}, past[] = {2, 0}, short_index[] = {1};
  // The strides are {3, 1}, so index {1, 2} lands at 1*3 + 2*1 = 5, the last element.
  EXPECT_EQ(shape_flat_offset(s, ok, 2), 5u);
  EXPECT_EQ(error_text([&] { shape_flat_offset(s, past, 2); }), "Index [2, 0] out of bounds for shape [2, 3]");
  // An index with fewer coordinates than the shape has axes is refused, even though 1 is in range
  // for the first axis.
  EXPECT_EQ(error_text([&] { shape_flat_offset(s, short_index, 1); }), "Index [1] out of bounds for shape [2, 3]");
  // With no axes there are no coordinates to read, so a null pointer is accepted and the offset is
  // 0.
  EXPECT_EQ(shape_flat_offset(array_shape_new(Dims{}), nullptr, 0), 0u);
}

TEST(ArrayModel, ErrorKindsAndTexts) {
  struct Case {
    NdArrayError error;
    NdArrayErrc kind;
    const char* text;
  };
  const Case cases[] = {
      {NdArrayError::shape_mismatch({2}, {1, 2}), NdArrayErrc::shape_mismatch, "Shape mismatch: expected [2], got [1, 2]"},
      {NdArrayError::broadcast({2, 3}, {4}), NdArrayErrc::broadcast_error, "Cannot broadcast shapes [2, 3] and [4]"},
      {NdArrayError::index_out_of_bounds({}, {}), NdArrayErrc::index_out_of_bounds, "Index [] out of bounds for shape []"},
      {NdArrayError::invalid_axis(3, 2), NdArrayErrc::invalid_axis, "Invalid axis 3 for array with 2 dimensions"},
      {NdArrayError::data_length_mismatch(3, {2, 2}, 4), NdArrayErrc::data_length_mismatch,
       "Data length 3 does not match shape [2, 2] (expected 4)"},
      {NdArrayError::invalid_slice(-1, 5, -2, 4), NdArrayErrc::invalid_slice,
       "Invalid slice: start=-1, stop=5, step=-2 for axis length 4"},
      {NdArrayError::division_by_zero(), NdArrayErrc::division_by_zero, "Division by zero"},
      {NdArrayError::invalid_operation("need at least 2 observations"), NdArrayErrc::invalid_operation,
       "Invalid operation: need at least 2 observations"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.kind);
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.kind(), ErrorKind::value);  // ValueError at the boundary
  }
  // The error keeps its own copies of the lists it names.
  NdArrayError e = [] {
    // This array is destroyed when the lambda returns, so an error that only pointed at its
    // dimensions would be left dangling by the check below.
    NdArray a = array_from_data(Data{1, 2, 3}, Dims{3});
    return NdArrayError::shape_mismatch({2}, to_list(a.dims()));
  }();
  EXPECT_EQ(e.fields().second, (DimList{3}));
}

}  // namespace
}  // namespace vorka::array
