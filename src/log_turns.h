#pragma once

#include <QObject>
#include <QStringList>

#include <functional>

class QTimer;

// The log's turns of the event loop and the entries that wait for them. A
// turn adds at most a turn's worth of the queue; entries with none waiting
// before them are added at once, in a turn run there and then. A source
// that announces what it holds only once (a socket's readyRead) is taken
// from at a turn with nothing queued, at most as many entries as a turn
// adds, and while it holds more the turns go on.
class LogTurns : public QObject
{
    Q_OBJECT

public:
    // Adding an entry, hidden, costs about this many units of layout and one
    // for every eight characters (a read of empty lines brings a hundred
    // thousand entries).
    static constexpr int added_entry_cost = 8;
    static constexpr int added_characters_per_unit = 8;

    // One take from the source brings at most what `turn_budget` units of
    // adding allow; what a turn adds is the budget its caller gives.
    explicit LogTurns(int turn_budget, QObject* parent = nullptr);

    void append(const QStringList& texts);
    // `take` brings at most the number of entries it is given: a read of
    // empty lines holds 131,072 of them, which took 11 ms to make at once.
    void set_source(std::function<QStringList(int)> take, std::function<bool()> holds_more);
    // The source has entries: taken now, unless a turn is due, which takes
    // them (taking them now would bring turn after turn into one pass of the
    // event loop).
    void take_from_source();

    // A turn is due in the next pass of the event loop.
    void schedule();
    bool due() const;
    bool has_queued() const { return !queue.isEmpty(); }
    bool source_holds_more() const;

    // What this turn adds: the oldest queued entries that `budget` covers,
    // taken off the queue first, so that what is appended while they are
    // added waits its turn behind them. What they cost comes off `budget`.
    QStringList take_turns_worth(int& budget);

signals:
    // Time for a turn: add, trim, lay out.
    void turn();

private:
    void on_timer();
    void run_turn();
    // As many entries as a turn adds at most.
    int most_taken() const { return turn_budget / added_entry_cost; }

    const int turn_budget;
    QTimer* timer;
    QStringList queue;
    std::function<QStringList(int)> take;
    std::function<bool()> holds_more;
    bool in_turn = false;
};
