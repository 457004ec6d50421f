/*
 * Follows typed lines until the connection ends, then splits those not known to be delivered into
 * never sent and unconfirmed. Places from the encrypted stream and the kernel's counts must share
 * one origin to be compared.
 */
#include "line_delivery.h"

void LineDelivery::type(const QStringList& lines)
{
    for (const QString& line : lines)
        undelivered.add(line.toUtf8() + '\n');
    lines_typed += lines.size();
}

void LineDelivery::track(qint64 still_plain, qint64 stream_end, const StreamProgress& progress)
{
    undelivered.encrypted(still_plain, stream_end);
    undelivered.acknowledged(progress.acknowledged);
}

// An alert before the server has said anything, or before the session was
// up, is a refusal of the session.
void LineDelivery::server_alerted(bool session_up)
{
    if (!heard_from_server || !session_up)
        refused = true;
}

LineDelivery::Undelivered LineDelivery::at_end(const std::optional<StreamProgress>& progress)
{
    // The last acknowledgements are taken in before counting, so lines they cover are not
    // reported.
    if (progress)
        undelivered.acknowledged(progress->acknowledged);
    if (refused)
        return {lines_typed, 0};
    const qint64 count = undelivered.count();
    // Without the kernel's view, every undelivered line counts as never sent.
    const qint64 never_sent = progress ? undelivered.count_never_sent(progress->sent) : count;
    return {never_sent, count - never_sent};
}

void LineDelivery::reset()
{
    undelivered.clear();
    lines_typed = 0;
    heard_from_server = false;
    refused = false;
}
