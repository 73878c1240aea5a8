#pragma once

#include <string>
#include <vector>

namespace tazro::bench {

// Samples of one path, in microseconds.
struct Series {
    std::string name;
    std::vector<double> micros;

    // The sample below which p percent lie; 0 for no samples.
    double percentile(double p) const;
    void append(const Series &other);
};

} // namespace tazro::bench
