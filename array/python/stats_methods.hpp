// array/python/stats_methods.hpp: the statistics methods of ndarray, in table order.
#pragma once

#define VORKA_ARRAY_STATS_FIRST
#define VORKA_ARRAY_STATS_REST
