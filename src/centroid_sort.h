// Centroids (or weighted pairs) put in order of mean, stably: equal means, -0 and 0
// among them, keep the order given. NaN-free input.
#pragma once

#include <vector>

#include "tdigest.h"

namespace trel {

// std::stable_sort by mean with <, by whichever path is faster for the size: every
// path gives the same order.
void sortByMean(std::vector<Centroid>& centroids);

// A list of centroids read in place: [begin, end).
struct CentroidRun {
  const Centroid* begin;
  const Centroid* end;
};

// The runs' centroids, one after another, put in the order sortByMean gives them, into
// `out`. Runs already in order of mean (as every digest's list is) merge pairwise, equal
// means taken from the earlier run, which is that same order, or (many runs) are dealt
// to buckets by mean in that order and each bucket sorted stably; any other run sorts.
// `scratch` is room to merge in; both lists keep their capacity for the next call.
void mergeRunsByMean(const std::vector<CentroidRun>& runs, std::vector<Centroid>& out,
                     std::vector<Centroid>& scratch);
// The same into the room at `out`, which holds every run's centroids and overlaps none
// of them; returns the end of what was written.
Centroid* mergeRunsByMean(const std::vector<CentroidRun>& runs, Centroid* out, std::vector<Centroid>& scratch);
// The same for runs the caller knows to be in order of mean (as a decoded digest's
// are): no run is checked.
Centroid* mergeSortedRuns(const std::vector<CentroidRun>& runs, Centroid* out, std::vector<Centroid>& scratch);

}  // namespace trel
