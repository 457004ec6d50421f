// Spoken entries: every new entry but the user's own lines is handed to the
// screen reader, whichever control has focus, at a pace it can keep.
#include "chat_client.h"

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
    if (text.size() <= ChatClient::max_spoken_characters)
        return text;
    int length = ChatClient::max_spoken_characters;
    if (text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length) + QChar(0x2026);
}

} // namespace

void ChatClient::configure_speech()
{
#if QT_VERSION < QT_VERSION_CHECK(6, 8, 0)
    QAccessible::installFactory(announcer_interface);
    // No layout holds it, it takes no focus and it is never shown: only its
    // accessible interface is ever seen.
    announcer = new QWidget(this);
    announcer->setObjectName(QLatin1String(announcer_name));
    announcer->setFocusPolicy(Qt::NoFocus);
    announcer->setGeometry(0, 0, 0, 0);
    announcer->hide();
#endif
    speech_timer = new QTimer(this);
    speech_timer->setSingleShot(true);
    // Never early: the pace is what keeps the reader's queue short.
    speech_timer->setTimerType(Qt::PreciseTimer);
    speech_timer->setInterval(speech_interval_ms);
    connect(speech_timer, &QTimer::timeout, this, &ChatClient::on_speech_turn);
}

// The first entry after a quiet interval is spoken at once; what follows
// within the interval is gathered into one utterance at its end.
void ChatClient::speak_entries(const QStringList& entries)
{
    for (const QString& entry : entries) {
        if (!is_spoken(entry))
            continue;
        if (!speech_timer->isActive()) {
            say(entry);
            speech_timer->start();
        } else {
            ++unspoken_entries;
            latest_unspoken_entry = entry;
        }
    }
}

void ChatClient::on_speech_turn()
{
    if (unspoken_entries == 0)
        return;
    const QString utterance = unspoken_entries == 1
        ? latest_unspoken_entry
        : QString::number(unspoken_entries) + QStringLiteral(" new entries. Latest: ") + latest_unspoken_entry;
    unspoken_entries = 0;
    latest_unspoken_entry.clear();
    say(utterance);
    speech_timer->start();
}

void ChatClient::say(const QString& text)
{
    const QString utterance = as_utterance(text);
#if QT_VERSION >= QT_VERSION_CHECK(6, 8, 0)
    QAccessibleAnnouncementEvent announcement(chat_display, utterance);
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
