/*
 * Walks both texts side by side, comparing whole digit runs by numeric value and every other
 * character by unsigned byte value. The first difference decides the result. When one text runs
 * out first, the longer one ranks higher.
 */
#include "TessivaneSensors/platform/VersionComparison.h"

namespace TessivaneSensors {

int compareVersions(std::string_view left, std::string_view right) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    std::size_t i = 0, j = 0;
    while (i < left.size() && j < right.size()) {
        if (isDigit(left[i]) && isDigit(right[j])) {
            std::size_t leftEnd = i, rightEnd = j;
            while (leftEnd < left.size() && isDigit(left[leftEnd])) ++leftEnd;
            while (rightEnd < right.size() && isDigit(right[rightEnd])) ++rightEnd;
            // Compare the runs by value: without leading zeros, the longer run is larger.
            std::string_view a = left.substr(i, leftEnd - i), b = right.substr(j, rightEnd - j);
            while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
            while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
            // After leading zeros are trimmed, "9" against "10" differs in length, so "1.9" ranks
            // before "1.10" without converting to a number. This also keeps digit runs of any
            // length from overflowing.
            if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
            if (int order = a.compare(b); order != 0) return order < 0 ? -1 : 1;
            i = leftEnd;
            j = rightEnd;
            continue;
        }
        // The characters are cast to unsigned char so that bytes above 127 rank after ASCII
        // characters instead of before them.
        const auto a = static_cast<unsigned char>(left[i]), b = static_cast<unsigned char>(right[j]);
        if (a != b) return a < b ? -1 : 1;
        ++i;
        ++j;
    }
    if (i < left.size()) return 1;
    if (j < right.size()) return -1;
    return 0;
}

}  // namespace TessivaneSensors
