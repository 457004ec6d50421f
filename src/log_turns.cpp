// The log's turns and their queue.
#include "log_turns.h"

#include <QTimer>

LogTurns::LogTurns(int turn_budget, QObject* parent)
    : QObject(parent)
    , turn_budget(turn_budget)
    , timer(new QTimer(this))
{
    timer->setSingleShot(true);
    timer->setInterval(0);
    connect(timer, &QTimer::timeout, this, &LogTurns::on_timer);
}

void LogTurns::append(const QStringList& texts)
{
    if (texts.isEmpty())
        return;
    const bool others_waiting = !queue.isEmpty();
    queue += texts;
    // Within a turn (a listener of what it added), the entries wait for the
    // next one.
    if (in_turn)
        schedule();
    else if (!others_waiting)
        run_turn();
}

void LogTurns::set_source(std::function<QStringList(int)> take_entries, std::function<bool()> source_holds_more)
{
    take = std::move(take_entries);
    holds_more = std::move(source_holds_more);
}

void LogTurns::take_from_source()
{
    if (!queue.isEmpty() || due() || in_turn || !take)
        return;
    append(take(most_taken()));
}

void LogTurns::schedule()
{
    if (!timer->isActive())
        timer->start();
}

bool LogTurns::due() const
{
    return timer->isActive();
}

bool LogTurns::source_holds_more() const
{
    return holds_more && holds_more();
}

// The socket stops reading ahead while the client has not taken what it
// holds, and says nothing more until it reads again: what it holds is read
// once the entries before it have been added.
void LogTurns::on_timer()
{
    if (queue.isEmpty() && take)
        queue = take(most_taken());
    run_turn();
}

void LogTurns::run_turn()
{
    in_turn = true;
    emit turn();
    in_turn = false;
}

QStringList LogTurns::take_turns_worth(int& budget)
{
    int count = 0;
    while (count < queue.size() && budget > 0) {
        budget -= added_entry_cost + queue.at(count).size() / added_characters_per_unit;
        ++count;
    }
    if (count == queue.size()) {
        QStringList taken;
        taken.swap(queue);
        return taken;
    }
    const QStringList taken = queue.mid(0, count);
    queue.erase(queue.begin(), queue.begin() + count);
    return taken;
}
