// Dividing a range of crefs among servers.
#pragma once

#include <utility>
#include <vector>

// first..last in `parts` contiguous parts, in order, whose sizes differ by at
// most one (the larger ones first). When there are fewer crefs than parts, the
// parts left over are empty ranges (first > last) past the end; a range with
// nothing in it (first > last) gives every part as that same range. parts >= 1.
std::vector<std::pair<int, int>> xn_splitRange(int first, int last, int parts);
