#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QTimer;
class QWidget;

// New entries handed to the screen reader, whichever control has focus, at
// a pace it can keep: the first after a quiet interval at once, what comes
// within the interval gathered into one utterance at its end. The user's own
// lines are never spoken: they were heard as they were typed.
class SpokenEntries : public QObject
{
    Q_OBJECT

public:
    // Speaks for `log`, the view the entries are shown in, from within
    // `window`, which owns it.
    SpokenEntries(QWidget* window, QWidget* log);

    // The screen reader hears at most one utterance in this interval; what
    // arrives meanwhile is gathered into the next. A reader queues what it is
    // given, so a shorter interval lets a steady stream build a backlog, and
    // a longer one makes a conversation lag.
    static constexpr int speech_interval_ms = 1500;
    // The longest utterance, in UTF-16 units; a longer entry is cut.
    static constexpr int max_spoken_characters = 300;

public slots:
    // Entries as the log shows them, in order.
    void speak(const QStringList& entries);

private:
    void on_pace_over();
    void say(const QString& text);

    QWidget* log;
    // Stands for the announcement a screen reader speaks (none on toolkits
    // that announce by themselves).
    QWidget* announcer = nullptr;
    QTimer* pace;
    // Entries shown but not yet spoken, and the newest of them.
    int unspoken_entries = 0;
    QString latest_unspoken_entry;
};
