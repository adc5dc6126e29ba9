"""A literal Python model of trel's merging t-digest.

Written step by step after the digest's own definition: the buffering rules of
`add`, the compression pass (`merge_input` built from `_begin`, `_add_centroid`
and `_end`) and the quantile interpolation. It uses Python floats and
`math.asin` / `math.sin` only, so every operation is the same IEEE double
operation, in the same order, as the native code performs: the two must agree
to the bit.

Weighted values wait in a buffer of their own and join the same pass as centroids
of their weight (`add_weighted`); `rank` inverts the quantile interpolation.

Merging whole digests reuses the same pieces: a `merge` method takes in the
other digests' totals and bounds (`_absorb_bounds`), walks their current
centroid lists in mean order and feeds them to `_add_centroid` between
`_begin` and `_end`.
"""

from __future__ import annotations

import math

LARGEST = 1.7976931348623157e308  # the largest finite double
LOWEST = -LARGEST
TWO_PI = 6.283185307179586
NAN = math.nan


class CheckFailed(AssertionError):
    """A consistency check of the quantile scan failed (never on a sound digest)."""


class Centroid:
    __slots__ = ("mean", "weight")

    def __init__(self, mean: float, weight: float) -> None:
        self.mean = mean
        self.weight = weight

    def __repr__(self) -> str:
        return f"Centroid({self.mean!r}, {self.weight!r})"


def lerp(a: float, b: float, t: float) -> float:
    difference = b - a
    if math.isfinite(difference):
        return a + difference * t
    # An infinite end, or finite ends whose difference overflows: stay between them.
    if a == b:
        return a
    if math.isinf(a) or math.isinf(b):
        return a if t <= 0 else b if t >= 1 else a if math.isinf(a) else b
    return a * (1 - t) + b * t


class Digest:
    def __init__(self, delta: int, buffer_size: int) -> None:
        self.delta = max(int(delta), 10)
        self.scale = float(self.delta) / TWO_PI
        # A buffer reserved for 0 values grows to one slot at the first add and
        # keeps that capacity, so it behaves as a buffer of one value.
        self.capacity = max(int(buffer_size), 1)
        self.reset()

    # ---- state ----

    def reset(self) -> None:
        self.input: list[float] = []
        self.weighted: list[Centroid] = []
        self.centroids: list[Centroid] = []
        self.total_weight = 0.0
        self.min = LARGEST
        self.max = LOWEST
        self._end()

    def is_empty(self) -> bool:
        return not self.input and not self.weighted and self.total_weight == 0.0

    def count(self) -> float:
        buffered = float(len(self.input))
        for c in self.weighted:
            buffered += c.weight
        return self.total_weight + buffered

    # ---- adding ----

    def add(self, x) -> None:
        x = float(x)
        if math.isnan(x):  # NaN is neither buffered nor counted
            return
        if len(self.input) == self.capacity:
            self.merge_input()
        self.input.append(x)

    def add_all(self, values) -> "Digest":
        for x in values:
            self.add(x)
        return self

    def add_weighted(self, values, weights) -> "Digest":
        """Pairs with NaN on either side, or a zero weight, are skipped (the caller has
        refused negative and infinite weights)."""
        for v, w in zip(values, weights):
            v, w = float(v), float(w)
            if math.isnan(v) or not w > 0:
                continue
            if len(self.weighted) >= self.capacity:
                self.merge_input()
            self.weighted.append(Centroid(v, w))
        return self

    # ---- the compression pass ----

    def merge_input(self) -> None:
        self._merge_weighted()
        if not self.input:
            return
        n = len(self.input)
        values = sorted(self.input)
        self._absorb_bounds(values[0], values[-1])
        self.total_weight += float(n)
        current = self.centroids
        self._begin(self.total_weight)
        vi = ci = 0
        while vi < n and ci < len(current):
            if values[vi] > current[ci].mean:
                self._add_centroid(current[ci])
                ci += 1
            else:
                self._add_centroid(Centroid(values[vi], 1.0))
                vi += 1
        while ci < len(current):
            self._add_centroid(current[ci])
            ci += 1
        while vi < n:
            self._add_centroid(Centroid(values[vi], 1.0))
            vi += 1
        self.centroids = self._target
        self._end()
        self.input = []

    def _merge_weighted(self) -> None:
        if not self.weighted:
            return
        pairs = sorted(self.weighted, key=lambda c: c.mean)  # stable, as the native sort
        weight = 0.0
        for c in pairs:
            weight += c.weight
        self._absorb_bounds(pairs[0].mean, pairs[-1].mean)
        self.total_weight += weight
        current = self.centroids
        self._begin(self.total_weight)
        vi = ci = 0
        while vi < len(pairs) and ci < len(current):
            if pairs[vi].mean > current[ci].mean:
                self._add_centroid(current[ci])
                ci += 1
            else:
                self._add_centroid(pairs[vi])
                vi += 1
        for c in current[ci:]:
            self._add_centroid(c)
        for c in pairs[vi:]:
            self._add_centroid(c)
        self.centroids = self._target
        self._end()
        self.weighted = []

    def _absorb_bounds(self, low: float, high: float) -> None:
        # The reset bounds are the finite extremes, which an infinite value would
        # never replace: the first values absorbed set the bounds outright.
        first = self.total_weight == 0.0
        if first or self.min > low:
            self.min = low
        if first or high > self.max:
            self.max = high

    def _begin(self, total: float) -> None:
        self._target: list[Centroid] = []
        self._total = total
        self._weight_so_far = 0.0
        self._weight_limit = -1.0

    def _end(self) -> None:
        self._target = None
        self._total = 0.0
        self._weight_so_far = 0.0
        self._weight_limit = -1.0

    def _add_centroid(self, c: Centroid) -> None:
        w = self._weight_so_far + c.weight
        if self._weight_limit >= w:
            last = self._target[-1]
            last.weight = last.weight + c.weight
            mean = last.mean + ((c.mean - last.mean) * c.weight) / last.weight
            if math.isinf(mean) and math.isfinite(last.mean) and math.isfinite(c.mean):
                share = c.weight / last.weight  # the weighted difference overflowed
                mean = last.mean * (1 - share) + c.mean * share
            # inf - inf: an infinite mean stays infinite instead of turning NaN.
            if not (math.isnan(mean) and math.isinf(last.mean)):
                last.mean = mean
        else:
            q = self._weight_so_far / self._total
            k = self.scale * math.asin(2.0 * q - 1.0)
            cand = ((math.sin((k + 1.0) / self.scale) + 1.0) * 0.5) * self._total
            self._weight_limit = self._total if self._weight_limit >= cand else cand
            self._target.append(Centroid(c.mean, c.weight))
        self._weight_so_far = w

    # ---- merging whole digests ----

    def merge(self, others) -> None:
        """Absorb `others` (a list, which may hold this digest itself): one k-way walk
        over every current centroid list, smallest current mean first, kept in a
        binary heap with the standard push and pop operations."""
        self.merge_input()
        for d in others:
            d.merge_input()
        heap: list[list] = []  # entries [centroid list, position of its current centroid]
        if self.centroids:
            _heap_push(heap, [self.centroids, 0])
        own = (self.total_weight, self.min, self.max)  # what this digest held at the start
        for d in others:
            if not d.centroids:
                continue
            _heap_push(heap, [d.centroids, 0])
            total, low, high = own if d is self else (d.total_weight, d.min, d.max)
            self._absorb_bounds(low, high)
            self.total_weight += total
        self._begin(self.total_weight)
        while len(heap) >= 2:
            top = heap[0]
            self._add_centroid(top[0][top[1]])
            _heap_pop(heap)
            top = [top[0], top[1] + 1]
            if top[1] < len(top[0]):
                _heap_push(heap, top)
        if heap:
            centroids, position = heap[0]
            for c in centroids[position:]:
                self._add_centroid(c)
        self.centroids = self._target
        self._end()

    # ---- queries ----

    def quantile(self, q) -> float:
        self.merge_input()
        return self._quantile(float(q))

    def _holds_whole_weights(self) -> bool:
        """Every centroid weight whole and their sum (in order) the total exactly."""
        weight_sum = 0.0
        for c in self.centroids:
            if not c.weight.is_integer():
                return False
            weight_sum += c.weight
        return weight_sum == self.total_weight

    def _within_extremes(self, x: float) -> float:
        """std::min(std::max(x, min), max), NaN kept."""
        x = self.min if x < self.min else x
        return self.max if self.max < x else x

    def _quantile(self, q: float) -> float:
        if math.isnan(q) or q < 0 or q > 1:
            return NAN
        if not self.centroids:
            return NAN
        if self._holds_whole_weights():
            return self._within_extremes(self._whole_quantile(q))
        return self._within_extremes(self._proportional_quantile(q))

    def _proportional_quantile(self, q: float) -> float:
        """The line through (0, min), each centroid's mean at the centre of its weight,
        and (total, max)."""
        index = q * self.total_weight
        if index >= self.total_weight:
            return self.max
        prev_index, prev_value, weight_sum = 0.0, self.min, 0.0
        for c in self.centroids:
            centre = weight_sum + c.weight * 0.5
            if centre >= index:
                return _between(prev_index, prev_value, centre, c.mean, index)
            weight_sum += c.weight
            prev_index, prev_value = centre, c.mean
        return _between(prev_index, prev_value, self.total_weight, self.max, index)

    def _whole_quantile(self, q: float) -> float:
        td = self.centroids
        index = q * self.total_weight
        if index <= 1:
            return self.min
        if index >= self.total_weight - 1:
            return self.max
        weight_sum = 0.0
        ci = 0
        while ci < len(td):
            weight_sum += td[ci].weight
            if weight_sum >= index:
                break
            ci += 1
        if not ci < len(td):
            raise CheckFailed("ci< td.size()")
        c = td[ci]
        half = c.weight * 0.5
        diff = (index + half) - weight_sum
        if c.weight == 1.0 and abs(diff) < 0.5:
            return c.mean
        if diff > 0:
            if ci + 1 == len(td):
                if not weight_sum == self.total_weight:
                    raise CheckFailed("weight_sum == total_weight_")
                if not c.weight > 2:
                    raise CheckFailed("c->weight > 2")
                return lerp(c.mean, self.max, diff / half)
            n = td[ci + 1]
            dw = half + n.weight * 0.5
            return lerp(c.mean, n.mean, diff / dw)
        if ci == 0:
            if not c.weight > 2:
                raise CheckFailed("c->weight > 2")
            return lerp(self.min, c.mean, index / half)
        p = td[ci - 1]
        dw = half + p.weight * 0.5
        return lerp(p.mean, c.mean, (diff + dw) / dw)


    def rank(self, x) -> float:
        self.merge_input()
        return self._rank(float(x))

    def _rank(self, x: float) -> float:
        """The first index at which the quantile interpolation reaches x, over the total.
        Knots: (0, min), each centroid's mean at the centre of its weight, (total, max);
        a centroid of weight 1 holds its mean for half a unit either side, and quantile
        holds min up to index 1 and max from total - 1."""
        td = self.centroids
        if math.isnan(x) or not td:
            return NAN
        if x <= self.min:
            return 0.0
        if x > self.max:
            return 1.0
        if not self._holds_whole_weights():
            return self._proportional_rank(x)
        total = self.total_weight
        prev_index, prev_value, prev_hold = 0.0, self.min, 0.0
        weight_sum = 0.0
        index = total
        for ci in range(len(td) + 1):
            last = ci == len(td)
            w = 0.0 if last else td[ci].weight
            weight_sum += w
            knot_index = total if last else weight_sum - w * 0.5
            knot_value = self.max if last else td[ci].mean
            hold = 0.5 if w == 1.0 else 0.0
            if knot_value >= x:
                index = reach_index(prev_index, prev_value, knot_index, knot_value, x,
                                    prev_index + prev_hold, knot_index - hold)
                break
            prev_index, prev_value, prev_hold = knot_index, knot_value, hold
        return min(max(min(index, total - 1), 1.0) / total, 1.0)

    def _proportional_rank(self, x: float) -> float:
        td = self.centroids
        prev_index, prev_value, weight_sum = 0.0, self.min, 0.0
        for ci in range(len(td) + 1):
            last = ci == len(td)
            knot_index = self.total_weight if last else weight_sum + td[ci].weight * 0.5
            knot_value = self.max if last else td[ci].mean
            if knot_value >= x or last:
                index = reach_index(prev_index, prev_value, knot_index, knot_value, x,
                                    prev_index, knot_index)
                return min(max(index / self.total_weight, 0.0), 1.0)
            weight_sum += td[ci].weight
            prev_index, prev_value = knot_index, knot_value
        raise AssertionError("the last knot ends the loop")


def _between(ia, xa, ib, xb, i) -> float:
    """The line from (ia, xa) to (ib, xb) at index i."""
    if not ib > ia:
        return xb
    return lerp(xa, xb, min(max((i - ia) / (ib - ia), 0.0), 1.0))


def reach_index(ia, xa, ib, xb, x, lo, hi) -> float:
    """The first index in [lo, hi] where the line (ia, xa)-(ib, xb) reaches x, for
    xa < x <= xb, with lerp's infinite ends."""
    if math.isinf(xa):
        return hi
    if math.isinf(xb):
        return lo
    if math.isfinite(xb - xa):
        t = (x - xa) / (xb - xa)
    else:
        t = (x * 0.5 - xa * 0.5) / (xb * 0.5 - xa * 0.5)
    return min(max(ia + (ib - ia) * t, lo), hi)


# ---- the heap of the merge: the standard library's push and pop, step by step ----

def _ranks_below(a, b) -> bool:
    """Entry a ranks below entry b when its current mean is strictly greater."""
    return a[0][a[1]].mean > b[0][b[1]].mean


def _sift_up(heap, hole, top, value) -> None:
    parent = (hole - 1) // 2
    while hole > top and _ranks_below(heap[parent], value):
        heap[hole] = heap[parent]
        hole = parent
        parent = (hole - 1) // 2
    heap[hole] = value


def _heap_push(heap, entry) -> None:
    heap.append(entry)
    _sift_up(heap, len(heap) - 1, 0, entry)


def _heap_pop(heap) -> None:
    """Moves the top to the last slot, re-heaps the rest (hole to the bottom, then
    sift the displaced last entry up), and drops the last slot."""
    length = len(heap) - 1
    value = heap[length]
    heap[length] = heap[0]
    hole = second = 0
    while second < (length - 1) // 2:
        second = 2 * (second + 1)
        if _ranks_below(heap[second], heap[second - 1]):
            second -= 1
        heap[hole] = heap[second]
        hole = second
    if length % 2 == 0 and second == (length - 2) // 2:
        second = 2 * (second + 1)
        heap[hole] = heap[second - 1]
        hole = second - 1
    _sift_up(heap, hole, 0, value)
    heap.pop()


# ---- comparing digests ----

FRACTIONS = sorted({0.0, 1e-4, 1e-3, 5e-3, 0.995, 0.999, 0.9999, 1.0}
                   | {i / 100 for i in range(101)})


def quantiles(digest, fractions=FRACTIONS) -> list:
    """The digest's estimates at `fractions`, NaN written as "nan" so that lists of
    estimates compare with == (a native TDigest or a model Digest alike)."""
    out = []
    for q in fractions:
        x = digest.quantile(q)
        out.append("nan" if math.isnan(x) else x)
    return out
