// Where every entry of the log is, laid out or guessed.
#include "entry_places.h"

#include <QtMath>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

qint32 to_units(qreal pixels)
{
    return qint32(qBound<qreal>(std::numeric_limits<qint32>::min(), std::round(pixels * HeightSums::units_per_pixel),
                                std::numeric_limits<qint32>::max()));
}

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
    if (measures.text_width != measure.text_width || measures.line_height != measure.line_height
        || measures.line_advance != measure.line_advance) {
        // What a wrapped line leaves empty is about the part of a word that
        // did not fit, whatever the width: a new width loses as much a line
        // as the old one did, until the entries laid out at it tell.
        if (measures.text_width != measure.text_width) {
            const qreal lost = measure.text_width * (1 - line_fill);
            line_fill = qBound<qreal>(0.5, 1 - lost / qMax<qreal>(1, measures.text_width), 1);
        }
        sample.wrapped_width = sample.wrapped_lines = 0;
        sample.last_lines_width = sample.wrapped_entries = 0;
        last_line_width = 0;
    }
    if (measures.character_width != measure.character_width) {
        sample = Sample();
        character_width = 0;
        last_line_width = 0;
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
        const qreal last = sample.last_lines_width / qMax<qint64>(1, sample.wrapped_entries);
        if (last_line_width == 0 || differs(last, last_line_width)) {
            last_line_width = last;
            changed = true;
        }
    }
    if (changed)
        guess_again();
    return changed;
}

void EntryPlaces::guess_again()
{
    std::vector<HeightSums::Height> guessed;
    guessed.reserve(entries.size());
    for (size_t entry = 0; entry < entries.size(); ++entry)
        guessed.push_back(entries[entry].shown ? heights.height(int(entry)) : guess(entries[entry]));
    heights.assign(std::move(guessed));
}

// The entry's text is as wide as it was laid out before, or else as its
// characters are. What fits the text width is one line; a longer text fills
// its wrapped lines as far as the laid-out entries' did, and its last line
// as far as theirs, and never takes fewer lines than its width needs.
// Counted as whole lines of text instead, a line that wraps once at a long
// word was guessed three lines, and at a wider width two.
qint32 EntryPlaces::guess(const Entry& entry) const
{
    const qreal character = character_width > 0 ? character_width : measure.character_width;
    const qreal width = entry.natural_width >= 0 ? entry.natural_width : entry.characters * character;
    const qreal text_width = qMax<qreal>(1, measure.text_width);
    qreal lines = 1;
    if (width > text_width) {
        const qreal line = qMax<qreal>(1, text_width * line_fill);
        const qreal last = last_line_width > 0 ? qMin(last_line_width, text_width) : line;
        lines = qMax(std::ceil(width / text_width), 1 + qMax<qreal>(1, std::round((width - last) / line)));
    }
    const qreal advance = measure.line_advance > 0 ? measure.line_advance : measure.line_height;
    return to_units(measure.line_height + (lines - 1) * advance);
}

void EntryPlaces::append(int characters, int cost)
{
    Entry entry;
    entry.characters = characters;
    entry.cost = cost;
    entries.push_back(entry);
    ++hidden;
    cost_sum += cost;
    heights.append(guess(entry));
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
    entries.insert(entries.begin() + entry, inserted);
    ++hidden;
    cost_sum += cost;
    heights.replace(entry, 0, {guess(inserted)});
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
    heights.replace(first, count, {});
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
        if (wrapped_lines > 0) {
            sample.last_lines_width += natural_width - wrapped_width;
            ++sample.wrapped_entries;
        }
    }
    shown.shown = true;
    shown.natural_width = float(natural_width);
    heights.set(entry, to_units(height));
}

void EntryPlaces::hide(int entry)
{
    Entry& hidden_entry = entries[entry];
    if (hidden_entry.shown)
        ++hidden;
    hidden_entry.shown = false;
    heights.set(entry, guess(hidden_entry));
}

qreal EntryPlaces::height(int entry) const
{
    return HeightSums::to_pixels(heights.height(entry));
}

qreal EntryPlaces::top(int entry) const
{
    return measure.margin + HeightSums::to_pixels(heights.before(entry));
}

qreal EntryPlaces::total_height() const
{
    return 2 * measure.margin + HeightSums::to_pixels(heights.total());
}

EntryPlaces::At EntryPlaces::at(qreal y) const
{
    if (entries.empty())
        return {};
    qint64 left = to_units(y - measure.margin);
    if (left < 0)
        return {0, HeightSums::to_pixels(left)};
    const HeightSums::Within within = heights.within(left);
    const int size = count();
    if (within.items >= size)
        return {size - 1, height(size - 1) + HeightSums::to_pixels(within.left)};
    return {within.items, HeightSums::to_pixels(within.left)};
}
