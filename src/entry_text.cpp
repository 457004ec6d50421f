// What the log shows of a line: one paragraph that wraps, whole or cut.
#include "entry_text.h"
#include "colour_emoji.h"
#include "layout_cost.h"

#include <QLocale>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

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

// Whether `text` may hold a run without a break opportunity longer than
// EntryText::longest_wrapped_run: a break may follow every space, so where
// spaces come often enough, the scan for break opportunities is spared.
bool may_have_long_run(QStringView text)
{
    if (text.size() <= EntryText::longest_wrapped_run)
        return false;
    int run = 0;
    for (const QChar c : text) {
        run = c == QLatin1Char(' ') ? 0 : run + 1;
        if (run > EntryText::longest_wrapped_run)
            return true;
    }
    return false;
}

// Where wrap points go in `text`: in every run without a break opportunity
// longer than longest_wrapped_run, at the first boundary between two
// characters (grapheme clusters) at least wrap_point_interval units after
// the run's start or the last wrap point, never at the run's end.
QVector<int> wrap_points_for(const QString& text)
{
    QVector<int> points;
    if (!may_have_long_run(text))
        return points;
    QTextBoundaryFinder breaks(QTextBoundaryFinder::Line, text);
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    int run_start = 0;
    for (int run_end = breaks.toNextBoundary(); run_end != -1; run_end = breaks.toNextBoundary()) {
        if (run_end - run_start > EntryText::longest_wrapped_run) {
            clusters.setPosition(run_start);
            int last = run_start;
            for (int at = clusters.toNextBoundary(); at != -1 && at < run_end; at = clusters.toNextBoundary()) {
                if (at - last >= EntryText::wrap_point_interval) {
                    points.append(at);
                    last = at;
                }
            }
        }
        run_start = run_end;
    }
    return points;
}

// `text` with a wrap point before each of `points` (positions in `text`);
// their places in the result are put back into `points`.
QString with_wrap_points(const QString& text, QVector<int>& points)
{
    if (points.isEmpty())
        return text;
    QString shown;
    shown.reserve(text.size() + points.size());
    int from = 0;
    for (int i = 0; i < points.size(); ++i) {
        shown += QStringView(text).mid(from, points.at(i) - from);
        from = points.at(i);
        points[i] = int(shown.size());
        shown += QChar(EntryText::wrap_point);
    }
    shown += QStringView(text).mid(from);
    return shown;
}

// The longest start of `text` up to `length` units that ends between two
// characters as a reader sees them (grapheme clusters, however long): never
// inside a surrogate pair, before a combining mark, or inside an emoji
// sequence. Whether `length` is such a boundary depends only on the text
// before it and the code point at it.
int whole_characters(const QString& text, int length)
{
    if (length >= text.size())
        return int(text.size());
    const int next = text.at(length).isHighSurrogate() && length + 1 < text.size() ? 2 : 1;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text.constData(), length + next);
    clusters.setPosition(length);
    if (!clusters.isAtBoundary())
        clusters.toPreviousBoundary();
    return qMax(0, clusters.position());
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
// glance ("40,000"), as the rest of the log's English text.
QString cut_entry(int shown, int received)
{
    const QLocale english(QLocale::English);
    return QStringLiteral("[System] Line shown cut: its first %1 of %2 characters")
        .arg(english.toString(shown), english.toString(received));
}

} // namespace

// Whole where it costs at most max_entry_cost with its wrap points;
// otherwise its start, back to a whole character, marked as cut. The cut
// leaves out a little that the scan counted, so the cost errs high.
EntryText::Shown EntryText::shown(const QString& line) const
{
    const QString entry = as_one_paragraph(line);
    // The mark of a cut costs a unit.
    const int budget = max_entry_cost - entry_cost - 1;
    int cost = 0;
    int colour = 0;
    int length = whole_characters(entry, layout_cost.affordable_length(entry, budget, &cost, &colour));
    QVector<int> points = wrap_points_for(entry.left(length));
    if (cost + points.size() > budget) {
        // Its wrap points too must fit.
        cost = 0;
        colour = 0;
        length = whole_characters(entry, layout_cost.affordable_length(entry, budget - int(points.size()), &cost, &colour));
        points = wrap_points_for(entry.left(length));
    }

    Shown shown;
    shown.text = with_wrap_points(length < entry.size() ? entry.left(length) : entry, points);
    shown.wrap_points = points;
    if (length < entry.size()) {
        const int category = category_length(entry);
        shown.notice = cut_entry(characters_in(QStringView(entry).left(length).mid(category)),
                                 characters_in(QStringView(entry).mid(category)));
        shown.text += cut_mark;
        ++cost;
    }
    shown.colour_emoji = ColourEmoji::presentation_spans(shown.text);
    shown.cost = entry_cost + cost + int(points.size());
    shown.colour_glyphs = colour;
    return shown;
}

QString EntryText::without_wrap_points(QStringView text, const QVector<int>& points, int offset)
{
    auto point = std::lower_bound(points.cbegin(), points.cend(), offset);
    if (point == points.cend() || *point >= offset + text.size())
        return text.toString();
    QString received;
    received.reserve(text.size());
    int from = 0;
    for (; point != points.cend() && *point < offset + text.size(); ++point) {
        received += text.mid(from, *point - offset - from);
        from = *point - offset + 1;
    }
    received += text.mid(from);
    return received;
}

QString selected_entries_text(const QTextCursor& selection)
{
    const int start = selection.selectionStart();
    const int end = selection.selectionEnd();
    QString text;
    for (QTextBlock entry = selection.document()->findBlock(start); entry.isValid() && entry.position() <= end;
         entry = entry.next()) {
        const int from = qMax(start, entry.position()) - entry.position();
        // The paragraph's end is its last position.
        const int paragraph_end = entry.position() + entry.length() - 1;
        const int to = qMin(end, paragraph_end) - entry.position();
        const QString whole = entry.text();
        const QStringView part = QStringView(whole).mid(from, qMax(0, to - from));
        if (const auto* points = dynamic_cast<const EntryWrapPoints*>(entry.userData()))
            text += EntryText::without_wrap_points(part, points->points, from);
        else
            text += part;
        if (end > paragraph_end)
            text += QLatin1Char('\n');
    }
    return text;
}
