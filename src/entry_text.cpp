// What the log shows of a line: one paragraph, whole or cut.
#include "entry_text.h"
#include "layout_cost.h"

#include <QLocale>
#include <QStringView>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <limits>

namespace {

// The text view starts a new paragraph or line at these characters, so a
// server could make one line look like several entries, its own "[System]"
// ones included.
bool breaks_paragraph(QChar c)
{
    switch (c.unicode()) {
    case u'\n':
    case u'\r':
    case 0x2028: // LINE SEPARATOR
    case 0x2029: // PARAGRAPH SEPARATOR
    case 0xFDD0: // the view's frame marks
    case 0xFDD1:
        return true;
    default:
        return false;
    }
}

QString as_one_paragraph(const QString& text)
{
    if (std::none_of(text.cbegin(), text.cend(), breaks_paragraph))
        return text;
    QString shown = text;
    std::replace_if(shown.begin(), shown.end(), breaks_paragraph, QChar(QChar::ReplacementCharacter));
    return shown;
}

// The text view wraps a run that has no break opportunity in time that grows
// with the square of its length (a 100,000-character run takes over half a
// second), so an entry with a longer run than this is shown on one line that
// scrolls.
constexpr int longest_wrapped_run = 500;

bool has_long_run(const QString& text)
{
    if (text.size() <= longest_wrapped_run)
        return false;
    // A break may follow every space: where spaces come often enough, the
    // whole scan for break opportunities is spared.
    int run = 0;
    for (const QChar c : text) {
        run = c == QLatin1Char(' ') ? 0 : run + 1;
        if (run > longest_wrapped_run)
            break;
    }
    if (run <= longest_wrapped_run)
        return false;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    int previous = 0;
    for (int next = breaks.toNextBoundary(); next != -1; next = breaks.toNextBoundary()) {
        if (next - previous > longest_wrapped_run)
            return true;
        previous = next;
    }
    return false;
}

// The start of `text` up to `length` units, ended at a whole character
// (never inside a surrogate pair or before a combining mark).
QString whole_characters(const QString& text, int length)
{
    if (length >= text.size())
        return text;
    // A window around the cut is enough, and spares a scan of a megabyte.
    const int from = qMax(0, length - 32);
    const int to = qMin(text.size(), length + 32);
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text.constData() + from, to - from);
    graphemes.setPosition(length - from);
    if (!graphemes.isAtBoundary())
        graphemes.toPreviousBoundary();
    return text.left(from + qMax(0, graphemes.position()));
}

const QChar cut_mark(0x2026); // HORIZONTAL ELLIPSIS

// An entry's category, "[Server] " and the like, is not part of its line.
int category_length(const QString& entry)
{
    return entry.startsWith(QLatin1Char('[')) ? entry.indexOf(QLatin1String("] ")) + 2 : 0;
}

// Characters as a reader counts them: code points, a surrogate pair one.
int characters_in(QStringView text)
{
    int characters = 0;
    for (int i = 0; i < text.size(); ++i) {
        if (!(text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate()))
            ++characters;
    }
    return characters;
}

// Counts of the shown and the received characters, grouped to be read at a
// glance ("160,000"), as the rest of the log's English text.
QString cut_entry(int shown, int received)
{
    const QLocale english(QLocale::English);
    return QStringLiteral("[System] Line shown cut: its first %1 of %2 characters")
        .arg(english.toString(shown), english.toString(received));
}

} // namespace

// Whole where it costs at most max_entry_cost and, on one line that
// scrolls, has at most max_unwrapped_characters; otherwise its start, marked
// as cut. A cut back to a whole character leaves out a little that the scan
// counted, so the cost errs high, never low.
EntryText::Shown EntryText::shown(const QString& line) const
{
    const QString entry = as_one_paragraph(line);
    Shown shown;
    int prefix_cost = 0;
    int prefix_colour = 0;
    shown.text = whole_characters(
        entry, layout_cost.affordable_length(entry, max_entry_cost - entry_cost, &prefix_cost, &prefix_colour));
    if (has_long_run(shown.text)) {
        shown.unwrapped = true;
        if (shown.text.size() > max_unwrapped_characters) {
            shown.text = whole_characters(shown.text, max_unwrapped_characters);
            prefix_cost = 0;
            prefix_colour = 0;
            layout_cost.affordable_length(shown.text, std::numeric_limits<int>::max() - LayoutCost::colour_glyph_cost,
                                          &prefix_cost, &prefix_colour);
        }
    }
    if (shown.text.size() < entry.size()) {
        const int category = category_length(entry);
        shown.notice = cut_entry(characters_in(QStringView(shown.text).mid(category)),
                                 characters_in(QStringView(entry).mid(category)));
        // The mark costs a unit.
        shown.text += cut_mark;
        ++prefix_cost;
    }
    shown.cost += prefix_cost;
    shown.colour_glyphs = prefix_colour;
    return shown;
}
