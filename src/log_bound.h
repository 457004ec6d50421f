#pragma once

#include <functional>
#include <vector>

class EntryPlaces;

// The bound on what the log keeps, and the trims that bring it back under:
// which entries go, and which notice stands where they were. It decides
// from the picture of where entries are alone; the log carries it out.
class LogBound
{
public:
    // The tallest the log may grow, in pixels, before its oldest entries are
    // removed: about 20,000 one-line entries, each a paragraph of the
    // document, shown or hidden, and memory of its own (docs/design.md).
    static constexpr int max_height = 400000;
    // A trim removes entries until the log is at most this tall, so that
    // trims, whose cost grows with what is kept, stay rare.
    static constexpr int trimmed_height = max_height / 4 * 3;
    // What laying out the whole log again may cost (after a resize, in
    // slices), in layout cost (layout_cost.h).
    static constexpr int max_cost = 6000000;
    static constexpr int trimmed_cost = max_cost / 4 * 3;
    // What a scrolled-up reader keeps on either side of the view, at least a
    // screenful: room to page through (a trim that kept only a screenful
    // left nothing above after a PageUp), and the rest of what a trim keeps
    // is the newest entries.
    static constexpr int reader_context_height = trimmed_height / 8;

    enum class Notice {
        // Older entries were removed: the notice stands first.
        older_removed,
        // Entries between a reader's and the newest were removed.
        removed_here,
    };

    // Entries `first` to `last` go. Where the entry before them is a notice,
    // it stands for them too; otherwise `notice` takes their place.
    struct Removal {
        int first = 0;
        int last = -1;
        Notice notice = Notice::older_removed;
        bool notice_before = false;
    };

    // Entries by number, and what they take of the bound.
    struct Run {
        int first = 0;
        int last = -1;
        double height = 0;
        long long cost = 0;
    };

    LogBound(const EntryPlaces& places, std::function<bool(int)> is_notice)
        : places(places), is_notice(std::move(is_notice))
    {
    }

    // Whether the log, every entry shown, is taller or costlier than it may be.
    bool over() const;
    // What a trim removes, newest run first so that the older one keeps its
    // numbers: nothing unless the log is over its bound. While the view
    // follows the end (`reader_top` < 0) the oldest entries go. A reader
    // scrolled up to `reader_top`, with a view `screen` pixels tall, keeps
    // the view's entries and reader_context_height on either side: the older
    // entries go first, then, if the log is still past what a trim keeps,
    // those between the reader's and the newest. The newest entry always
    // stays, and so does every notice.
    std::vector<Removal> trims(int reader_top, double screen) const;
    // What a scrolled-up reader has on screen and the context on either side.
    Run reader_run(int top, double screen) const;

private:
    int first_of_newest(double height, long long cost, int floor) const;
    void remove_run(std::vector<Removal>& removals, int first, int last, Notice notice) const;

    const EntryPlaces& places;
    const std::function<bool(int)> is_notice;
};
