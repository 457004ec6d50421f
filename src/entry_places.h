#pragma once

#include "height_sums.h"

#include <QtGlobal>

#include <vector>

// Where every entry of the log is: its height as laid out while it is shown,
// a guess while it is hidden, and so its top and the log's whole height. The
// scroll bar, the keys, the wheel, a drag and the reader's place all read
// this one picture; the document knows only its shown entries.
//
// Entries are numbered as the document's paragraphs are. Heights are kept in
// the layout's own unit, 1/64 of a pixel, so that sums are exact.
class EntryPlaces
{
public:
    // What a guess is made from: the log's text width, an average
    // character's width, the height of an entry of one line and how much
    // further down each next line starts (less than a line's height where
    // the font's leading is negative; 0: the same), and the margin above the
    // first entry and below the last.
    struct Measures {
        qreal text_width = 1;
        qreal character_width = 1;
        qreal line_height = 1;
        qreal line_advance = 0;
        qreal margin = 0;
        bool operator==(const Measures& other) const
        {
            return text_width == other.text_width && character_width == other.character_width
                && line_height == other.line_height && line_advance == other.line_advance
                && margin == other.margin;
        }
    };

    // The entry at a height of the log, and how far into it.
    struct At {
        int entry = -1;
        qreal offset = 0;
    };

    // Guesses every hidden entry's height again.
    void set_measures(const Measures& measures);
    const Measures& measures() const { return measure; }

    // A new entry, hidden: `characters` long, costing `cost` to lay out.
    void append(int characters, int cost);
    void insert(int entry, int characters, int cost);
    void remove(int first, int count);

    // The entry is laid out, `height` tall, its lines `natural_width` wide
    // in all, of which `wrapped_lines` lines, all but its last, take
    // `wrapped_width`; or hidden again, when its height is guessed from that
    // width.
    void show(int entry, qreal height, qreal natural_width, int wrapped_lines = 0, qreal wrapped_width = 0);
    void hide(int entry);
    // Guesses again, if the entries laid out since the last time show that
    // lines are filled, or characters are wide, otherwise than guessed:
    // words wrap before the end of a line, and fonts differ from their
    // average. Returns whether the guesses changed.
    bool refine_guesses();

    int count() const { return int(entries.size()); }
    int hidden_count() const { return hidden; }
    bool is_shown(int entry) const { return entries[entry].shown; }
    int cost(int entry) const { return entries[entry].cost; }
    qint64 total_cost() const { return cost_sum; }

    qreal height(int entry) const;
    // From the top of the log, its margin included.
    qreal top(int entry) const;
    qreal bottom(int entry) const { return top(entry) + height(entry); }
    qreal total_height() const;
    // The entry that `y` falls in; above the first entry, the first at a
    // negative offset; past the last, the last.
    At at(qreal y) const;

private:
    struct Entry {
        float natural_width = -1;
        int characters = 0;
        int cost = 0;
        bool shown = false;
    };

    // What the entries laid out show of the text's measures.
    struct Sample {
        qreal natural_width = 0;
        qint64 characters = 0;
        qreal wrapped_width = 0;
        qint64 wrapped_lines = 0;
        // The last lines of the entries that wrapped.
        qreal last_lines_width = 0;
        qint64 wrapped_entries = 0;
    };

    qint32 guess(const Entry& entry) const;
    void guess_again();

    Measures measure;
    Sample sample;
    // The share of the text width that a wrapped line fills, and the width
    // of a character as laid out: as the laid-out entries show them.
    qreal line_fill = 1;
    qreal character_width = 0;
    // How wide the last line of a wrapped entry is; 0 until they show it.
    qreal last_line_width = 0;
    std::vector<Entry> entries;
    // In 1/64 px: 33 million pixels at most an entry, far past any.
    HeightSums heights;
    qint64 cost_sum = 0;
    int hidden = 0;
};
