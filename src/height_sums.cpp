// Heights of a run of items and the sums of their heights.
#include "height_sums.h"

namespace {

// In two's complement this leaves only the lowest set bit: 12 (1100) gives 4, so node 12 covers
// the 4 heights of items 8 to 11.
qint64 lowest_bit(qint64 index)
{
    return index & -index;
}

} // namespace

// Each step drops the lowest bit of the index, so before(7) adds nodes 7, 6 and 4. An item past
// the end gives the sum of all heights; zero or less gives 0.
qint64 HeightSums::before(int item) const
{
    qint64 sum = 0;
    for (qint64 index = qMin<qint64>(item, qint64(heights.size())); index > 0; index -= lowest_bit(index))
        sum += sums[size_t(index)];
    return sum;
}

// Down the tree: the most items whose heights sum to no more than y.
HeightSums::Within HeightSums::within(qint64 y) const
{
    // Heights 3, 5, 2 and y = 9: node 2 holds 8 and is taken, leaving 1; node 3 holds 2 and is
    // not, so the result is {2, 1}. With no items the loop takes nothing and y comes back whole.
    // The descent relies on heights not being negative.
    const qint64 size = qint64(heights.size());
    qint64 index = 0;
    qint64 step = 1;
    while (step * 2 <= size)
        step *= 2;
    for (; step > 0; step /= 2) {
        if (index + step <= size && sums[size_t(index + step)] <= y) {
            index += step;
            y -= sums[size_t(index)];
        }
    }
    return {int(index), y};
}

void HeightSums::set(int item, Height height)
{
    // Widened before subtracting, so the difference of two 32-bit heights cannot overflow.
    const qint64 change = qint64(height) - heights[size_t(item)];
    if (change == 0)
        return;
    heights[size_t(item)] = height;
    total_height += change;
    // Climbs through the nodes that cover the item: of 8 items, item 4 changes nodes 5, 6 and 8.
    for (qint64 index = item + 1; index < qint64(sums.size()); index += lowest_bit(index))
        sums[size_t(index)] += change;
}

void HeightSums::append(Height height)
{
    heights.push_back(height);
    total_height += height;
    const qint64 index = qint64(heights.size());
    // The new node also covers earlier heights: node 6 is its own height plus before(5) -
    // before(4), the height of item 4.
    sums.push_back(height + before(int(index - 1)) - before(int(index - lowest_bit(index))));
}

void HeightSums::replace(int first, int old_count, const std::vector<Height>& replacement)
{
    const int count = int(replacement.size());
    const int common = qMin(old_count, count);
    for (int i = 0; i < common; ++i)
        set(first + i, replacement[size_t(i)]);
    if (old_count == count)
        return;
    if (first + old_count == int(heights.size())) {
        // At the end: a tree of fewer heights is the start of the same tree,
        // and each new height adds a node.
        for (int i = common; i < old_count; ++i)
            total_height -= heights[size_t(first + i)];
        heights.resize(size_t(first + common));
        sums.resize(heights.size() + 1);
        for (int i = common; i < count; ++i)
            append(replacement[size_t(i)]);
        return;
    }
    const auto at = heights.begin() + first + common;
    if (old_count > count)
        heights.erase(at, at + (old_count - count));
    else
        heights.insert(at, replacement.begin() + common, replacement.end());
    // The items after the change have moved to other nodes, so the tree is built anew in linear
    // time.
    rebuild();
}

void HeightSums::assign(std::vector<Height> all)
{
    heights = std::move(all);
    rebuild();
}

void HeightSums::rebuild()
{
    sums.assign(heights.size() + 1, 0);
    total_height = 0;
    // A node's parent has a higher index, so each node is complete when it is passed on.
    for (size_t index = 1; index < sums.size(); ++index) {
        sums[index] += heights[index - 1];
        total_height += heights[index - 1];
        const size_t parent = index + size_t(lowest_bit(qint64(index)));
        if (parent < sums.size())
            sums[parent] += sums[index];
    }
}
