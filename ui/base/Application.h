#pragma once
// The application object of the windows. No exception crosses the event loop: one that escapes an
// event handler, a slot or a call posted through the Qt dispatcher is reported, shown in an error box,
// and the loop goes on. Numbers never follow the user's locale: LC_NUMERIC is "C" again once the
// object is made. Words do: Qt's own texts (buttons of message boxes, file dialogs, context menus of
// edits) come from Qt's translations for the user's language, and the C library's error texts follow
// LC_MESSAGES. Pictures come from one icon theme by their standard names, and item views draw no
// focus frame on a row that is not selected. Every window opens whole on its screen (KeepOnScreen).
// Stop signals are not its business (the runner's watcher posts the stop).
#include <QApplication>

namespace orvik {

// Makes the window no larger than the free part of the screen it is on (less its frame; never below
// its least size) and moves it, where it sticks out, back inside (its top left first). A window
// already inside is left alone. The application does it to every window it shows, after the
// window's own placing.
void KeepOnScreen(QWidget& window);

class TOrvikApplication : public QApplication {
public:
    TOrvikApplication(int& argc, char** argv);
    bool notify(QObject* receiver, QEvent* event) override;
};

}  // namespace orvik
