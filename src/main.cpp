#include "chat_client.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    ChatClient window(nullptr);
    window.show();
    return app.exec();
}
