#pragma once

#include "colour_emoji.h"

#include <QString>
#include <QStringView>
#include <QTextBlockUserData>
#include <QVector>

class LayoutCost;
class QTextCursor;

// What the log shows of a line: one paragraph of plain text that wraps,
// whole where the log can lay it out within a turn, otherwise its start,
// marked as cut and followed by a notice of how much of it is shown.
class EntryText
{
public:
    // Every entry costs this many units of layout (layout_cost.h) besides
    // its characters.
    static constexpr int entry_cost = 50;
    // A paragraph is laid out in one piece, never over several turns: an
    // entry costlier than a turn's work (ChatLog::max_turn_cost) is shown cut.
    static constexpr int max_entry_cost = 40000;
    // The text view wraps a run without a break opportunity in time that
    // grows with the square of its length, so a longer run gets a wrap point
    // every `wrap_point_interval` UTF-16 units, at a boundary between two
    // characters.
    static constexpr int longest_wrapped_run = 256;
    static constexpr int wrap_point_interval = 8;
    // A wrap point is a zero-width space: the view may break a line after it.
    static constexpr char16_t wrap_point = 0x200B;

    struct Shown {
        // As the log shows it: with its wrap points.
        QString text;
        // Where in `text` the wrap points are, ascending: they are the log's,
        // not the line's, and copying leaves them out.
        QVector<int> wrap_points;
        // Emoji that ask for colour (a pictograph with U+FE0F), in `text`.
        QVector<TextSpan> colour_emoji;
        // The notice that follows a cut entry; empty when it is whole.
        QString notice;
        // What laying out `text` costs, entry_cost included, and how many
        // colour glyphs it holds.
        int cost = entry_cost;
        int colour_glyphs = 0;
    };

    explicit EntryText(const LayoutCost& layout_cost) : layout_cost(layout_cost) {}

    Shown shown(const QString& line) const;

    // `text` from `offset` on without the wrap points among `points`
    // (positions in the text `text` is part of).
    static QString without_wrap_points(QStringView text, const QVector<int>& points, int offset = 0);

private:
    const LayoutCost& layout_cost;
};

// A log entry's wrap points, kept with its block so that copying can leave
// them out.
class EntryWrapPoints : public QTextBlockUserData
{
public:
    explicit EntryWrapPoints(QVector<int> points) : points(std::move(points)) {}
    const QVector<int> points;
};

// The text of the log's selection as received: one entry a line, without
// wrap points.
QString selected_entries_text(const QTextCursor& selection);
