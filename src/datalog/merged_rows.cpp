// SPDX-License-Identifier: GPL-3.0-or-later
#include "merged_rows.h"

#include <algorithm>
#include <utility>

namespace duskel {

MergedRows mergeInTimeOrder(std::vector<DataFile> files)
{
    MergedRows merged;
    merged.repeated.assign(files.size(), 0);
    if (files.empty())
        return merged;
    // Where each file's rows begin in the joined rows, to tell a dropped row's file.
    std::vector<std::size_t> starts;
    // Reserved whole: years of daily files grown by doubling copied their rows some
    // twenty times over, each copy on fresh pages.
    std::size_t total = 0;
    for (const DataFile &file : files)
        total += file.rows.size();
    std::vector<Reading> rows = std::move(files.front().rows);
    rows.reserve(total);
    starts.push_back(0);
    for (std::size_t i = 1; i < files.size(); ++i) {
        starts.push_back(rows.size());
        rows.insert(rows.end(), files[i].rows.begin(), files[i].rows.end());
        files[i].rows = {};
    }
    const auto fileOf = [&starts](std::size_t index) {
        return std::size_t(std::upper_bound(starts.begin(), starts.end(), index) - starts.begin()) - 1;
    };
    const auto earlier = [](const Reading &a, const Reading &b) { return a.t0 < b.t0; };
    if (std::is_sorted(rows.begin(), rows.end(), earlier)) {
        // The usual case, one file or nights in order: any repeat is next to its first.
        const auto same = [](const Reading &a, const Reading &b) { return a.t0 == b.t0; };
        auto repeat = std::adjacent_find(rows.begin(), rows.end(), same);
        if (repeat != rows.end()) {
            std::size_t kept = std::size_t(repeat - rows.begin()) + 1;
            for (std::size_t i = kept; i < rows.size(); ++i) {
                if (rows[i].t0 == rows[kept - 1].t0)
                    ++merged.repeated[fileOf(i)];
                else
                    rows[kept++] = rows[i];
            }
            rows.resize(kept);
        }
        merged.rows = std::move(rows);
        return merged;
    }
    // By instant, then by place in the files: the first of equal instants is kept.
    std::vector<std::pair<double, std::size_t>> order(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i)
        order[i] = {rows[i].t0, i};
    std::sort(order.begin(), order.end());
    merged.rows.reserve(rows.size());
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (k > 0 && order[k].first == order[k - 1].first)
            ++merged.repeated[fileOf(order[k].second)];
        else
            merged.rows.push_back(rows[order[k].second]);
    }
    return merged;
}

} // namespace duskel
