// text/diff/edit_walk.hpp: the LCS table's walk back, found from the edit distances instead.
//
// The walk back of text/diff/lcs.hpp steps diagonally on equal items and otherwise to the
// neighbour with the larger LCS count, the upper one on a tie. With D(i, j) = i + j - 2 T(i, j),
// the edit distance of the prefixes, that is the neighbour with the smaller D, the upper one on
// a tie: so the walk needs D only at cells next to its path, and D there is read from the
// furthest-reaching points of the greedy edit-distance search (on each diagonal, the cells with
// D <= d are a prefix, because D never falls along a diagonal). Time is O((m + n) D) for a
// distance D; the search leaves out the diagonals that no path within a simple upper bound of D
// (items equal at the same index kept) can cross. It keeps every s-th level whole (s grows so
// that they stay within 32 MiB); the walk then goes back one stride at a time, recomputing from
// the kept level only the levels of that stride, in the cone the path can reach (split at middle
// distances when a stride is long), so it costs a small part of the search. No Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "text/diff/lcs.hpp"

namespace vorka::text {

// Walks back from (m, n) while both are above 0, appending steps (indices offset by `base`) as
// the table walk does, and leaves the cell where it stopped in (i, j). Returns false, with
// nothing appended, when the search would pass max_work steps (diagonals visited plus items
// compared).
bool edit_walk(const std::uint32_t* a, std::size_t m, const std::uint32_t* b, std::size_t n, std::size_t base,
               std::uint64_t max_work, std::vector<Step>& out, std::size_t& i, std::size_t& j);

}  // namespace vorka::text
