// Where every entry of the log is, laid out or guessed.
#include "entry_places.h"

#include <QtMath>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr qreal units_per_pixel = 64;

qint32 to_units(qreal pixels)
{
    return qint32(qBound<qreal>(std::numeric_limits<qint32>::min(), std::round(pixels * units_per_pixel),
                                std::numeric_limits<qint32>::max()));
}

qreal to_pixels(qint64 units)
{
    return units / units_per_pixel;
}

qint64 lowest_bit(qint64 index)
{
    return index & -index;
}

} // namespace

namespace {

// Enough laid-out text to tell a font's or a width's measures by.
constexpr qint64 enough_characters = 2000;
constexpr qint64 enough_wrapped_lines = 20;
// A change of the measures smaller than this moves no guess enough to be
// worth guessing every hidden entry again.
constexpr qreal noticeable_change = 0.02;

bool differs(qreal a, qreal b)
{
    return qAbs(a - b) > noticeable_change * qMax(qAbs(a), qAbs(b));
}

} // namespace

void EntryPlaces::set_measures(const Measures& measures)
{
    if (measures == measure)
        return;
    // Lines fill a new width about as they filled the old one, until the
    // entries laid out at it tell.
    if (measures.text_width != measure.text_width || measures.line_height != measure.line_height)
        sample.wrapped_width = sample.wrapped_lines = 0;
    if (measures.character_width != measure.character_width) {
        sample = Sample();
        character_width = 0;
    }
    measure = measures;
    guess_again();
}

bool EntryPlaces::refine_guesses()
{
    bool changed = false;
    if (sample.characters >= enough_characters) {
        const qreal width = sample.natural_width / sample.characters;
        if (character_width == 0 || differs(width, character_width)) {
            character_width = width;
            changed = true;
        }
    }
    if (sample.wrapped_lines >= enough_wrapped_lines) {
        const qreal fill = qBound<qreal>(0.5, sample.wrapped_width / (sample.wrapped_lines * measure.text_width), 1);
        if (differs(fill, line_fill)) {
            line_fill = fill;
            changed = true;
        }
    }
    if (changed)
        guess_again();
    return changed;
}

void EntryPlaces::guess_again()
{
    for (Entry& entry : entries) {
        if (!entry.shown)
            entry.height = guess(entry);
    }
    rebuild_sums();
}

// A line's height for every line's worth of the entry's text: the width it
// was laid out to before, or else as wide as its characters are.
qint32 EntryPlaces::guess(const Entry& entry) const
{
    const qreal character = character_width > 0 ? character_width : measure.character_width;
    const qreal width = entry.natural_width >= 0 ? entry.natural_width : entry.characters * character;
    const qreal line = qMax<qreal>(1, measure.text_width * line_fill);
    const qreal lines = qMax<qreal>(1, std::ceil(width / line));
    return to_units(lines * measure.line_height);
}

void EntryPlaces::append(int characters, int cost)
{
    Entry entry;
    entry.characters = characters;
    entry.cost = cost;
    entry.height = guess(entry);
    entries.push_back(entry);
    ++hidden;
    cost_sum += cost;
    height_sum += entry.height;
    // The new node covers the heights from just after the one its lowest
    // bit leaves off up to itself.
    const qint64 index = qint64(entries.size());
    sums.push_back(entry.height + sum_before(int(index - 1)) - sum_before(int(index - lowest_bit(index))));
}

void EntryPlaces::insert(int entry, int characters, int cost)
{
    if (entry >= count()) {
        append(characters, cost);
        return;
    }
    Entry inserted;
    inserted.characters = characters;
    inserted.cost = cost;
    inserted.height = guess(inserted);
    entries.insert(entries.begin() + entry, inserted);
    ++hidden;
    cost_sum += cost;
    rebuild_sums();
}

void EntryPlaces::remove(int first, int count)
{
    first = qBound(0, first, this->count());
    count = qBound(0, count, this->count() - first);
    if (count == 0)
        return;
    for (auto entry = entries.begin() + first; entry != entries.begin() + first + count; ++entry) {
        hidden -= entry->shown ? 0 : 1;
        cost_sum -= entry->cost;
    }
    entries.erase(entries.begin() + first, entries.begin() + first + count);
    rebuild_sums();
}

void EntryPlaces::show(int entry, qreal height, qreal natural_width, int wrapped_lines, qreal wrapped_width)
{
    Entry& shown = entries[entry];
    if (!shown.shown)
        --hidden;
    if (natural_width >= 0) {
        sample.natural_width += natural_width;
        sample.characters += shown.characters;
        sample.wrapped_width += wrapped_width;
        sample.wrapped_lines += wrapped_lines;
    }
    shown.shown = true;
    shown.natural_width = float(natural_width);
    set_height(entry, to_units(height));
}

void EntryPlaces::hide(int entry)
{
    Entry& hidden_entry = entries[entry];
    if (hidden_entry.shown)
        ++hidden;
    hidden_entry.shown = false;
    set_height(entry, guess(hidden_entry));
}

qreal EntryPlaces::height(int entry) const
{
    return to_pixels(entries[entry].height);
}

qreal EntryPlaces::top(int entry) const
{
    return measure.margin + to_pixels(sum_before(entry));
}

qreal EntryPlaces::total_height() const
{
    return 2 * measure.margin + to_pixels(height_sum);
}

EntryPlaces::At EntryPlaces::at(qreal y) const
{
    if (entries.empty())
        return {};
    qint64 left = to_units(y - measure.margin);
    if (left < 0)
        return {0, to_pixels(left)};
    // Down the tree: the most entries whose heights sum to no more than y.
    const qint64 size = qint64(entries.size());
    qint64 index = 0;
    qint64 step = 1;
    while (step * 2 <= size)
        step *= 2;
    for (; step > 0; step /= 2) {
        if (index + step <= size && sums[size_t(index + step)] <= left) {
            index += step;
            left -= sums[size_t(index)];
        }
    }
    if (index >= size)
        return {int(size - 1), height(int(size - 1)) + to_pixels(left)};
    return {int(index), to_pixels(left)};
}

void EntryPlaces::set_height(int entry, qint32 height)
{
    const qint64 change = height - entries[entry].height;
    if (change == 0)
        return;
    entries[entry].height = height;
    height_sum += change;
    for (qint64 index = entry + 1; index < qint64(sums.size()); index += lowest_bit(index))
        sums[size_t(index)] += change;
}

// The heights of the entries before `entry`.
qint64 EntryPlaces::sum_before(int entry) const
{
    qint64 sum = 0;
    for (qint64 index = qMin<qint64>(entry, qint64(entries.size())); index > 0; index -= lowest_bit(index))
        sum += sums[size_t(index)];
    return sum;
}

void EntryPlaces::rebuild_sums()
{
    sums.assign(entries.size() + 1, 0);
    height_sum = 0;
    for (size_t index = 1; index < sums.size(); ++index) {
        sums[index] += entries[index - 1].height;
        height_sum += entries[index - 1].height;
        const size_t parent = index + size_t(lowest_bit(qint64(index)));
        if (parent < sums.size())
            sums[parent] += sums[index];
    }
}
