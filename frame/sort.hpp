// frame/sort.hpp: stable ordering of row positions by one key column, and of float lists.
//
// The cell order is not a strict weak order beyond 2^53 (see frame/value.hpp), so no standard
// sort sees it: keys of one kind (Int, Float, Bool, Str) go through a stable radix sort (texts by
// the ranks of their dictionary's texts or of their distinct texts, or by their first eight
// bytes), everything else through our own merge sort, which stays in bounds whatever the
// comparisons say.
// Threads: the radix passes run on the kernel threads (core/parallel_for.hpp); no Python.
#pragma once

#include "frame/table.hpp"

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorka::frame {

// Stable: equal keys keep their relative order in both directions (descending is not the
// ascending result reversed); Nulls first ascending, last descending. Positions must be below
// key.size(). A typed column is read as it is stored (no cells made).
void sort_positions(const Column& key, std::vector<std::uint64_t>& positions, bool ascending);
// Positions sorted ascending by a text column's texts read in place (as sort_positions sorts
// one of mostly distinct texts), and starts[i] set to whether the text at positions[i] differs
// from the one before (1 for the first position, and for the first after the Nulls).
void sort_text_groups(const Column& key, std::vector<std::uint64_t>& positions, std::vector<std::uint8_t>& starts);
// Stable merge sort of indexes by before(a, b) ("a strictly first"); stays in bounds whatever
// the comparisons say.
void merge_sort_by(std::vector<std::uint64_t>& idx, const std::function<bool(std::uint64_t, std::uint64_t)>& before);
// Positions into texts in ascending byte order, equal texts in their order (multikey over the
// bytes, eight a level).
void sort_text_views(std::span<const std::string_view> texts, std::vector<std::uint64_t>& positions);
// Ascending IEEE 754 total order (-NaN < -inf < ... < -0.0 < 0.0 < ... < inf < NaN).
void sort_f64_stable(std::vector<double>& values);
// The frame's rows ordered by the first column of each name in `by`, the first name first (ties
// by the next); row labels 0 to n-1. ColumnNotFound before any row is sorted.
DataFrame frame_sort_values(const DataFrame& frame, const std::vector<std::string>& by, bool ascending);

}  // namespace vorka::frame
