// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// The inverse of the small symmetric systems of the trend's least squares.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

namespace duskel::chart {

// Solves the symmetric system in place by Gauss-Jordan elimination with partial
// pivoting, leaving its inverse in inverse; false when it is singular.
template <std::size_t N>
bool invert(std::array<std::array<double, N>, N> a, std::array<std::array<double, N>, N> &inverse)
{
    double scale = 0.0;
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) {
            inverse[i][j] = i == j ? 1.0 : 0.0;
            scale = std::max(scale, std::abs(a[i][j]));
        }
    }
    for (std::size_t col = 0; col < N; ++col) {
        std::size_t pivot = col;
        for (std::size_t r = col + 1; r < N; ++r) {
            if (std::abs(a[r][col]) > std::abs(a[pivot][col]))
                pivot = r;
        }
        if (!(std::abs(a[pivot][col]) > 1e-12 * scale))
            return false;
        std::swap(a[pivot], a[col]);
        std::swap(inverse[pivot], inverse[col]);
        const double p = a[col][col];
        for (std::size_t j = 0; j < N; ++j) {
            a[col][j] /= p;
            inverse[col][j] /= p;
        }
        for (std::size_t r = 0; r < N; ++r) {
            if (r == col)
                continue;
            const double f = a[r][col];
            for (std::size_t j = 0; j < N; ++j) {
                a[r][j] -= f * a[col][j];
                inverse[r][j] -= f * inverse[col][j];
            }
        }
    }
    return true;
}

} // namespace duskel::chart
