#pragma once

#include <QObject>

#include <functional>

class EntryPlaces;
class LogLayout;
class LogScrollBar;
class QTextEdit;
class ReaderPlace;

// Keeps the log's view at the reader's place, and the reader's bar standing
// for it. The view's own (hidden) bar places the laid-out part of the log in
// the view; it moves with every new entry, trim and layout, and only a move
// the log did not make itself is the reader's. The reader's bar stands for
// the picture of the whole log: its range for every entry, its value for the
// view's top.
class ViewPlacement : public QObject
{
    Q_OBJECT

public:
    ViewPlacement(QTextEdit* view, ReaderPlace& place, const EntryPlaces& places, LogLayout& layout,
                  LogScrollBar* bar);

    qreal view_height() const;
    // Where the view's top is in the picture of the whole log.
    qreal top_in_picture() const;
    // The reader's bar stands for the picture as it is now.
    void update_bar();
    // The reader moved the place: the bar follows, and `moved` tells.
    void reader_moved();

    // Lays out hidden entries, those the view shows at its place within
    // `view_budget` first, then the others nearest them within
    // `beyond_budget`.
    void reveal(int view_budget, int beyond_budget);
    // What the view shows is laid out at once, whatever it costs: it is no
    // more than a view holds.
    void reveal_view();

    // Makes a change to the log and keeps the reader's place across it.
    void keep_place_across(const std::function<void()>& change);
    // Makes a change to the view that is the log's, not the reader's: the
    // place does not follow it.
    void as_the_log(const std::function<void()>& change);
    // While the view follows a flood, the place becomes what the screen
    // showed: the log moves the view on with every turn, painted or not.
    void start_from_painted_view();

signals:
    // The reader moved: entries around the new place may wait to be laid
    // out.
    void moved();

private:
    void on_bar_moved(int value);
    void place_at_picture(qreal y);
    void on_view_scrolled(int value);
    void on_view_range_changed(int maximum);
    void scroll_view_to(int value);
    void restore_place();
    void follow_if_at_end();

    QTextEdit* const view;
    ReaderPlace& place;
    const EntryPlaces& places;
    LogLayout& layout;
    LogScrollBar* const bar;
    // Set while the log itself moves the view or changes its layout.
    bool moving_view = false;
};
