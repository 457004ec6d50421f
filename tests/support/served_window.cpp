#include "served_window.h"

bool ServedWindow::prepare(QString* error)
{
    if (!certificates.make(error))
        return false;
    certificates.trust_ca();
    return true;
}

bool ServedWindow::open()
{
    server = std::make_unique<TlsTestServer>(certificates.server);
    if (!server->start())
        return false;
    window = show_chat_window();
    if (!window)
        return false;
    driver = std::make_unique<ChatWindowDriver>(window.get());
    return driver->found_all();
}

void ServedWindow::close()
{
    driver.reset();
    window.reset();
    server.reset();
}

bool ServedWindow::connect_window()
{
    return driver->connect_to(QStringLiteral("localhost"), server->serverPort()) && server->wait_for_encrypted();
}
