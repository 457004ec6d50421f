// Which entries of the log are laid out, within a turn's budget.
#include "log_layout.h"
#include "entry_places.h"

#include <QAbstractTextDocumentLayout>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QtMath>

// The oldest entry of the hidden run that ends at `seed` and fits in
// `budget` (the seed always does) and, by their guessed heights, in
// `height` pixels; the run's cost comes off the budget.
int LogLayout::hidden_run_start(int seed, int& budget, qreal height) const
{
    budget -= places.cost(seed);
    height -= places.height(seed);
    int start = seed;
    for (int entry = seed - 1; entry >= 0 && !places.is_shown(entry) && places.cost(entry) <= budget && height > 0;
         --entry) {
        budget -= places.cost(entry);
        height -= places.height(entry);
        start = entry;
    }
    return start;
}

// The newest entry of the hidden run that starts at `seed` and fits in
// `budget` and, by their guessed heights, in `height` pixels.
int LogLayout::hidden_run_end(int seed, int& budget, qreal height) const
{
    budget -= places.cost(seed);
    height -= places.height(seed);
    int end = seed;
    for (int entry = seed + 1; entry < places.count() && !places.is_shown(entry) && places.cost(entry) <= budget
         && height > 0;
         ++entry) {
        budget -= places.cost(entry);
        height -= places.height(entry);
        end = entry;
    }
    return end;
}

void LogLayout::reveal_beside(int entry, qreal height)
{
    int budget = max_turn_cost;
    if (entry > 0 && !places.is_shown(entry - 1)) {
        const int last = entry - 1;
        show(hidden_run_start(last, budget, height), last);
    }
    if (entry + 1 < places.count() && !places.is_shown(entry + 1)) {
        const int first = entry + 1;
        show(first, hidden_run_end(first, budget, height));
    }
}

void LogLayout::show(int first, int last)
{
    const QTextBlock first_block = log->findBlockByNumber(first);
    QTextBlock entry = first_block;
    for (int number = first; number <= last && entry.isValid(); ++number, entry = entry.next())
        entry.setVisible(true);
    const QTextBlock last_block = log->findBlockByNumber(last);
    const int from = first_block.position();
    log->markContentsDirty(from, last_block.position() + last_block.length() - from);
    entry = first_block;
    for (int number = first; number <= last && entry.isValid(); ++number, entry = entry.next())
        measure(entry, number);
}

void LogLayout::measure(const QTextBlock& entry, int number)
{
    const qreal height = log->documentLayout()->blockBoundingRect(entry).height();
    const QTextLayout* layout = entry.layout();
    const int lines = layout->lineCount();
    qreal natural_width = 0;
    qreal wrapped_width = 0;
    for (int line = 0; line < lines; ++line) {
        const qreal width = layout->lineAt(line).naturalTextWidth();
        natural_width += width;
        if (line + 1 < lines)
            wrapped_width += width;
    }
    places.show(number, height, natural_width, qMax(0, lines - 1), wrapped_width);
}

void LogLayout::measure_shown()
{
    // Before the first entry, the document holds an empty paragraph that is none.
    int number = 0;
    for (QTextBlock entry = log->begin(); entry.isValid() && number < places.count(); entry = entry.next(), ++number) {
        if (entry.isVisible())
            measure(entry, number);
    }
}

void LogLayout::hide_all_but(int first, int last, bool (*keep)(const QTextBlock&))
{
    int number = 0;
    for (QTextBlock entry = log->begin(); entry.isValid() && number < places.count(); entry = entry.next(), ++number) {
        if ((number < first || number > last) && entry.isVisible() && !keep(entry)) {
            entry.setVisible(false);
            places.hide(number);
        }
    }
}

void LogLayout::reveal_newest(qreal view_height, int view_budget, int beyond_budget)
{
    // How tall the entries after `entry` are, or will be, guessed while
    // hidden; once they fill the view, what is left of its budget and the
    // budget beyond it are what remains.
    qreal height = 0;
    bool past_view = false;
    int budget = view_budget;
    int runs = 0;
    for (int entry = places.count() - 1; entry >= 0; --entry) {
        if (places.hidden_count() == 0)
            return;
        if (!past_view && height >= view_height) {
            past_view = true;
            budget = qMin(budget, beyond_budget);
        }
        if (past_view && (budget <= 0 || runs == max_runs_per_turn))
            return;
        if (places.is_shown(entry)) {
            height += places.height(entry);
            continue;
        }
        if (budget <= 0 || runs == max_runs_per_turn)
            return;
        const int last = entry;
        // A run that starts in the view ends with it, unless there is budget beyond.
        entry = hidden_run_start(last, budget, !past_view && beyond_budget <= 0 ? view_height - height : qInf());
        show(entry, last);
        if (!past_view)
            height = places.total_height() - places.measures().margin - places.top(entry);
        ++runs;
    }
}

void LogLayout::reveal_around(int top, qreal share, qreal view_height, int view_budget, int beyond_budget)
{
    if (places.count() == 0)
        return;
    top = qBound(0, top, places.count() - 1);
    // Down to where the view ends once its hidden entries take their place.
    qreal height = -share * places.height(top);
    int first_hidden = -1;
    int last_hidden = -1;
    int below = top;
    for (; below < places.count() && height < view_height; ++below) {
        height += places.height(below);
        if (!places.is_shown(below)) {
            if (first_hidden < 0)
                first_hidden = below;
            last_hidden = below;
        }
    }
    if (first_hidden >= 0) {
        for (int entry = first_hidden; entry <= last_hidden; ++entry)
            view_budget -= places.cost(entry);
        show(first_hidden, last_hidden);
    }

    int budget = qMin(view_budget, beyond_budget);
    int above = top - 1;
    for (int runs = 0; runs < max_runs_per_turn && budget > 0 && places.hidden_count() > 0; ++runs) {
        // The nearest hidden entry on either side.
        while (below < places.count() && places.is_shown(below))
            ++below;
        while (above >= 0 && places.is_shown(above))
            --above;
        if (below >= places.count() && above < 0)
            return;
        const bool take_below = below < places.count() && (above < 0 || below - top <= top - above);
        if (take_below) {
            const int first = below;
            below = hidden_run_end(first, budget, qInf());
            show(first, below);
            ++below;
        } else {
            const int last = above;
            above = hidden_run_start(last, budget, qInf());
            show(above, last);
            --above;
        }
    }
}
