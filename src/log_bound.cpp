// The log's bound and its trims.
#include "log_bound.h"
#include "entry_places.h"

bool LogBound::over() const
{
    return places.total_height() > max_height || places.total_cost() > max_cost;
}

// The oldest of the newest entries that fit in `height` and `cost`, each
// whole, and never before `floor`; the newest entry always.
int LogBound::first_of_newest(double height, long long cost, int floor) const
{
    int first_kept = places.count() - 1;
    double taken_height = places.height(first_kept);
    long long taken_cost = places.cost(first_kept);
    for (int entry = first_kept - 1; entry >= floor; --entry) {
        taken_height += places.height(entry);
        taken_cost += places.cost(entry);
        if (taken_height > height || taken_cost > cost)
            break;
        first_kept = entry;
    }
    return first_kept;
}

LogBound::Run LogBound::reader_run(int top, double screen) const
{
    Run run{top, top, 0, 0};
    const double context = screen > reader_context_height ? screen : reader_context_height;
    double above = 0;
    while (above < context && run.first > 0) {
        --run.first;
        above += places.height(run.first);
    }
    double below = places.height(top);
    while (below < screen + context && run.last + 1 < places.count()) {
        ++run.last;
        below += places.height(run.last);
    }
    run.height = above + below;
    for (int entry = run.first; entry <= run.last; ++entry)
        run.cost += places.cost(entry);
    return run;
}

std::vector<LogBound::Removal> LogBound::trims(int reader_top, double screen) const
{
    std::vector<Removal> removals;
    if (places.count() == 0 || !over())
        return removals;
    const int first_kept = first_of_newest(trimmed_height, trimmed_cost, 0);
    if (reader_top < 0 || reader_top >= places.count()) {
        remove_run(removals, 0, first_kept - 1, Notice::older_removed);
        return removals;
    }
    const Run reader = reader_run(reader_top, screen);
    if (first_kept <= reader.first) {
        remove_run(removals, 0, first_kept - 1, Notice::older_removed);
        return removals;
    }
    const int newest = first_of_newest(trimmed_height - reader.height, trimmed_cost - reader.cost, reader.last + 1);
    remove_run(removals, reader.last + 1, newest - 1, Notice::removed_here);
    remove_run(removals, 0, reader.first - 1, Notice::older_removed);
    return removals;
}

// A notice at the start of the run stays and stands for the run; one at its
// end goes with it, so that two notices never stand side by side.
void LogBound::remove_run(std::vector<Removal>& removals, int first, int last, Notice notice) const
{
    if (first <= last && is_notice(first))
        ++first;
    if (first > last || first < 0 || last >= places.count())
        return;
    removals.push_back({first, last, notice, first > 0 && is_notice(first - 1)});
}
