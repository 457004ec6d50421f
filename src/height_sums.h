#pragma once

#include <QtGlobal>

#include <vector>

// The heights of a run of items, in whole units, with a Fenwick tree of
// their sums: an item's top, the whole height and the item at a height each
// cost a logarithm while single heights change.
class HeightSums
{
public:
    using Height = qint32;
    // The unit the log's heights are kept in, 1/64 px, the layout's own, so
    // that sums are exact.
    static constexpr qreal units_per_pixel = 64;
    static qreal to_pixels(qint64 units) { return units / units_per_pixel; }

    // The items from the first whose heights sum to no more than a height,
    // and what is left of it past them.
    struct Within {
        int items = 0;
        qint64 left = 0;
    };

    int count() const { return int(heights.size()); }
    Height height(int item) const { return heights[size_t(item)]; }
    qint64 total() const { return total_height; }
    // The heights of the items before `item`.
    qint64 before(int item) const;
    Within within(qint64 y) const;

    void set(int item, Height height);
    void append(Height height);
    // The items from `first` on, `old_count` of them, become `replacement`.
    void replace(int first, int old_count, const std::vector<Height>& replacement);
    void assign(std::vector<Height> all);

private:
    void rebuild();

    std::vector<Height> heights;
    // 1-based: node i covers the heights from just after the one its lowest
    // bit leaves off up to item i.
    std::vector<qint64> sums{0};
    qint64 total_height = 0;
};
