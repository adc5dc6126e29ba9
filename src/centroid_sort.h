// Centroids (or weighted pairs) put in order of mean, stably: equal means, -0 and 0
// among them, keep the order given. NaN-free input.
#pragma once

#include <vector>

#include "tdigest.h"

namespace trel {

// std::stable_sort by mean with <, by whichever path is faster for the size: every
// path gives the same order.
void sortByMean(std::vector<Centroid>& centroids);

}  // namespace trel
