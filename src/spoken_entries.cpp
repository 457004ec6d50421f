#include "spoken_entries.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QTimer>
#include <QWidget>

namespace {

// Screen readers speak a text view's insertions only while it has focus and
// only when the user caused them, so entries are announced elsewhere. Before
// Qt 6.8 the toolkit has no announcement of its own; the one thing a screen
// reader speaks whatever has focus is a notification being shown, so a
// hidden widget stands for one.
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
const char announcer_name[] = "telk_entry_announcer";

QAccessibleInterface* announcer_interface(const QString&, QObject* object)
{
    if (!object || !object->isWidgetType() || object->objectName() != QLatin1String(announcer_name))
        return nullptr;
    return new QAccessibleWidget(static_cast<QWidget*>(object), QAccessible::Notification);
}
#endif

// Own lines were heard as they were typed.
bool is_spoken(const QString& entry)
{
    return !entry.startsWith(QLatin1String("[You] "));
}

// A long line is cut: a screen reader would read a megabyte for hours, and
// hold back everything after it meanwhile.
QString as_utterance(const QString& text)
{
    if (text.size() <= SpokenEntries::max_spoken_characters)
        return text;
    int length = SpokenEntries::max_spoken_characters;
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length) + QChar(0x2026);
}

} // namespace

SpokenEntries::SpokenEntries(QWidget* window, QWidget* log) : QObject(window), log(log), pace(new QTimer(this))
{
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    QAccessible::installFactory(announcer_interface);
    // No layout holds it, it takes no focus and it is never shown: only its
    // accessible interface is ever seen.
    announcer = new QWidget(window);
    announcer->setObjectName(QLatin1String(announcer_name));
    announcer->setFocusPolicy(Qt::NoFocus);
    announcer->setGeometry(0, 0, 0, 0);
    announcer->hide();
#endif
    pace->setSingleShot(true);
    // Never early: the pace is what keeps the reader's queue short.
    pace->setTimerType(Qt::PreciseTimer);
    pace->setInterval(speech_interval_ms);
    connect(pace, &QTimer::timeout, this, &SpokenEntries::on_pace_over);
}

void SpokenEntries::speak(const QStringList& entries)
{
    for (const QString& entry : entries) {
        if (!is_spoken(entry))
            continue;
        if (!pace->isActive()) {
            say(entry);
            pace->start();
        } else {
            ++unspoken_entries;
            latest_unspoken_entry = entry;
        }
    }
}

void SpokenEntries::on_pace_over()
{
    if (unspoken_entries == 0)
        return;
    const QString utterance = unspoken_entries == 1
        ? latest_unspoken_entry
        : QString::number(unspoken_entries) + QStringLiteral(" new entries. Latest: ") + latest_unspoken_entry;
    unspoken_entries = 0;
    latest_unspoken_entry.clear();
    say(utterance);
    pace->start();
}

void SpokenEntries::say(const QString& text)
{
    const QString utterance = as_utterance(text);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QAccessibleAnnouncementEvent announcement(log, utterance);
    announcement.setPoliteness(QAccessible::AnnouncementPoliteness::Polite);
    QAccessible::updateAccessibility(&announcement);
#else
    // The reader asks for the name when the show reaches it, so a second show
    // before then would be heard twice with the second text: the pace above
    // keeps them apart.
    announcer->setAccessibleName(utterance);
    QAccessibleEvent shown(announcer, QAccessible::ObjectShow);
    QAccessible::updateAccessibility(&shown);
#endif
}
