/*
 * Percentiles of a sample series, taken from a sorted copy, and the joining of two series.
 */
#include "series.h"

#include <algorithm>

namespace tazro::bench {

double Series::percentile(double p) const
{
    if (micros.empty())
        return 0;
    std::vector<double> sorted = micros;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank rounded down and capped at the last sample: p 50 of 4 samples picks index 2,
    // and p 100 picks index 3.
    const size_t index = std::min(sorted.size() - 1, size_t(p / 100.0 * double(sorted.size())));
    return sorted[index];
}

void Series::append(const Series &other)
{
    micros.insert(micros.end(), other.micros.begin(), other.micros.end());
}

} // namespace tazro::bench
