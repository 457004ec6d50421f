#include "chat_client.h"

#include <QApplication>

int main(int argc, char* argv[])
{
#if QT_VERSION < QT_VERSION_CHECK(6, 0, 0)
    // Qt 5 draws one device pixel per pixel unless told otherwise, which
    // leaves the window small and cramped on a high-density screen; Qt 6
    // always scales.
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
#endif
    QApplication app(argc, argv);
    ChatClient window(nullptr);
    window.show();
    return app.exec();
}
