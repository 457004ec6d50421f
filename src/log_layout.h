#pragma once

#include <QtGlobal>

class EntryPlaces;
class QTextBlock;
class QTextDocument;

// Which entries of the log are laid out. An entry enters the log hidden,
// which costs no layout at all; the log then shows hidden entries a turn's
// budget of layout cost at a time, those the view needs first. Every entry
// shown or hidden here is measured into, or guessed in, the picture of where
// entries are.
class LogLayout
{
public:
    // What one turn of the event loop lays out of the log: about a frame's
    // work. An entry is never split, so a costlier one takes a turn alone.
    // The entries after those shown only move, which costs nothing
    // (log_document_layout.h).
    static constexpr int max_turn_cost = 40000;
    // A turn shows at most this many separate runs of hidden entries: each
    // is a change of the document, which the view answers with a new size
    // and scroll range.
    static constexpr int max_runs_per_turn = 4;

    LogLayout(QTextDocument* log, EntryPlaces& places) : log(log), places(places) {}

    // Shows hidden entries for a view `view_height` tall that follows the
    // end: every entry that starts in the view within `view_budget`, so the
    // view never draws an older entry above the newest with hidden ones
    // between; then those nearest to them within `beyond_budget`.
    void reveal_newest(qreal view_height, int view_budget, int beyond_budget);
    // The same for a view scrolled up to `share` of entry `top`: the view's
    // own entries whatever they cost (they are no more than it holds), then
    // the others nearest to them, below or above.
    void reveal_around(int top, qreal share, qreal view_height, int view_budget, int beyond_budget);
    // Shows the hidden entries next to `entry`, up to `height` pixels of
    // them on either side, within a turn's budget, and the one on each side
    // always: a caret key then moves into shown entries.
    void reveal_beside(int entry, qreal height);
    // Shows the entries from `first` to `last` and lays them out, as one change.
    void show(int first, int last);
    // Hides every shown entry outside `first` to `last` but the notices, so
    // that laying the log out again costs only those.
    void hide_all_but(int first, int last, bool (*keep)(const QTextBlock&));
    // Measures the shown entries again (after a new width or font).
    void measure_shown();

private:
    int hidden_run_start(int seed, int& budget, qreal height) const;
    int hidden_run_end(int seed, int& budget, qreal height) const;
    void measure(const QTextBlock& entry, int number);

    QTextDocument* const log;
    EntryPlaces& places;
};
