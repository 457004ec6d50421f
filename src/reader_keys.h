#pragma once

#include <functional>

class EntryPlaces;
class LogLayout;
class LogScrollBar;
class QKeyEvent;
class QTextCursor;
class QTextEdit;
class ReaderPlace;
class ViewPlacement;

// The reader's keys in the log. The view's own handling of them scrolls to
// the caret, wherever a click left it, and stops short of the end by the
// document's margin; a caret in a hidden entry has no place, so it scrolls to
// the top. Here PageUp and PageDown move the reader's bar a page from what
// the screen showed, Ctrl+Home and Ctrl+End go to the first and the last
// entry (the end is followed again), and the caret keys move the caret from
// inside the view, never into a hidden entry.
class ReaderKeys
{
public:
    // `view_key` is the view's own handling of a key.
    ReaderKeys(QTextEdit* view, ReaderPlace& place, const EntryPlaces& places, LogLayout& layout, LogScrollBar* bar,
               ViewPlacement& placement, std::function<void(QKeyEvent*)> view_key);

    // Whether the key was one of the reader's, and taken.
    bool take(QKeyEvent* key);

private:
    void go_to_end(bool select);
    void go_to_start(bool select);
    void turn_page(bool down, bool select);
    void move_caret(QKeyEvent* key);
    void set_caret(const QTextCursor& cursor);
    bool caret_in_view() const;
    int view_height() const;

    QTextEdit* const view;
    ReaderPlace& place;
    const EntryPlaces& places;
    LogLayout& layout;
    LogScrollBar* const bar;
    ViewPlacement& placement;
    const std::function<void(QKeyEvent*)> view_key;
};
