#pragma once
#include <QMainWindow>

// The application's main window. It holds the panels; until they exist it is an honest empty
// window with the application's title.
class QBMainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit QBMainWindow(QWidget *parent = nullptr);
};
