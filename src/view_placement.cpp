// The log's view kept at the reader's place, and the reader's bar with it.
#include "view_placement.h"
#include "entry_places.h"
#include "log_layout.h"
#include "log_scroll_bar.h"
#include "reader_place.h"

#include <QScrollBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>

ViewPlacement::ViewPlacement(QTextEdit* view, ReaderPlace& place, const EntryPlaces& places, LogLayout& layout,
                             LogScrollBar* bar)
    : QObject(view)
    , view(view)
    , place(place)
    , places(places)
    , layout(layout)
    , bar(bar)
{
    connect(bar, &LogScrollBar::moved_by_reader, this, &ViewPlacement::on_bar_moved);
    QScrollBar* view_bar = view->verticalScrollBar();
    connect(view_bar, &QScrollBar::valueChanged, this, &ViewPlacement::on_view_scrolled);
    connect(view_bar, &QScrollBar::rangeChanged, this, [this](int, int maximum) { on_view_range_changed(maximum); });
}

qreal ViewPlacement::view_height() const
{
    return view->viewport()->height();
}

qreal ViewPlacement::top_in_picture() const
{
    if (places.count() == 0)
        return 0;
    if (place.following())
        return qMax<qreal>(0, places.total_height() - view_height());
    const int top = qBound(0, place.top_entry().blockNumber(), places.count() - 1);
    return places.top(top) + place.share() * places.height(top);
}

void ViewPlacement::update_bar()
{
    bar->stand_for(places.count() == 0 ? 0 : places.total_height(), view_height(), top_in_picture(),
                   place.following());
}

void ViewPlacement::reader_moved()
{
    update_bar();
    emit moved();
}

void ViewPlacement::reveal(int view_budget, int beyond_budget)
{
    keep_place_across([&] {
        if (place.following())
            layout.reveal_newest(view_height(), view_budget, beyond_budget);
        else
            layout.reveal_around(place.top_entry().blockNumber(), place.share(), view_height(), view_budget,
                                 beyond_budget);
    });
}

void ViewPlacement::reveal_view()
{
    reveal(LogLayout::max_turn_cost, 0);
}

// A view that follows the end shows the end again (the new range brings it
// there); one scrolled up keeps its place.
void ViewPlacement::keep_place_across(const std::function<void()>& change)
{
    as_the_log([&] {
        change();
        if (place.following())
            scroll_view_to(view->verticalScrollBar()->maximum());
        else
            restore_place();
    });
}

void ViewPlacement::as_the_log(const std::function<void()>& change)
{
    const bool was_moving = moving_view;
    moving_view = true;
    change();
    moving_view = was_moving;
}

void ViewPlacement::start_from_painted_view()
{
    const ReaderPlace::Anchor painted = place.last_painted();
    if (!place.following() || !painted.is_set())
        return;
    place.anchor_at(painted);
    follow_if_at_end();
    reveal_view();
    update_bar();
}

// The reader moved the bar: a drag, a click beside the thumb, the wheel or a
// page key.
void ViewPlacement::on_bar_moved(int value)
{
    place.forget_painted();
    if (value >= bar->maximum()) {
        place.follow();
        reveal_view();
        scroll_view_to(view->verticalScrollBar()->maximum());
    } else {
        place_at_picture(value);
    }
    reader_moved();
}

// Anchors the view at height `y` of the picture and lays out what it shows.
void ViewPlacement::place_at_picture(qreal y)
{
    if (places.count() == 0)
        return;
    const EntryPlaces::At at = places.at(y);
    const qreal height = places.height(at.entry);
    place.anchor_at(view->document()->findBlockByNumber(at.entry), height > 0 ? at.offset / height : 0);
    reveal_view();
}

// The view's own bar moved, not by the log: the view's scrolling to the
// caret or to a selection being dragged, or a test's hand. Its place is
// taken from what the view shows, in the picture.
void ViewPlacement::on_view_scrolled(int value)
{
    if (moving_view)
        return;
    place.forget_painted();
    place.anchor_at(place.anchor_at_height(value));
    if (value >= view->verticalScrollBar()->maximum())
        follow_if_at_end();
    reader_moved();
}

// The one place that keeps the view where the user left it: the range
// changes with every new entry, trim and layout, and before the scroll bar
// bounds its value to the new range, so a change the client did not make
// itself (a late layout) never moves the view or reads as the user's.
void ViewPlacement::on_view_range_changed(int maximum)
{
    if (place.following())
        scroll_view_to(maximum);
    else
        restore_place();
}

void ViewPlacement::scroll_view_to(int value)
{
    as_the_log([&] { view->verticalScrollBar()->setValue(value); });
}

// Brings a view scrolled up back to its place: the same entry at its top,
// as far into it as before in proportion to its height, so that a new
// width never moves another entry to the top.
void ViewPlacement::restore_place()
{
    scroll_view_to(place.top_in_document());
}

// A view whose bottom is the end of the whole log, not only of what is laid
// out, follows it.
void ViewPlacement::follow_if_at_end()
{
    if (top_in_picture() + view_height() >= places.total_height() - 1)
        place.follow();
}
