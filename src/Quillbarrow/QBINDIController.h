#pragma once
// QBINDIController: the application's INDI connection manager (the INDIController the main window
// makes, giving every client enableBLOB "Also") and the INDI servers panel over it.
//
// The panel: a table with one row per server the manager knows (columns "host" and "port"; the host
// cell shows a status dot: green "NSStatusAvailable" when connected, yellow
// "NSStatusPartiallyAvailable" while wanted but not connected, gray "NSStatusNone" while found by
// Bonjour and not yet resolved; its tool tip says why a wanted server is not connected, and the
// message line says it once for each new reason); host and port fields with Add (Enter in the port
// field adds too); Remove for the selected typed-in server (Bonjour servers cannot be removed;
// nothing is selected after a removal); a line for messages (a refused add, an application that
// could not be started), cleared when what it says has ended (a server's failure once it connects or
// is removed, the full list once a server is removed); and two buttons that start the separate INDI
// applications "Lanternhall" (server) and "Lanterndesk" (control panel). On a short screen the list takes the
// room the rest leaves and scrolls, so the fields, the buttons and the message line stay in view.
//
// Settings: the host and port fields are kept as "indiHost" (default "localhost") and "indiPort"
// (default "7624"); the typed-in servers as "indiName"/"indiDomain"/"indiPort" 1 to 9 (the manager).
//
// Threads: main thread only. The manager's threads reach the table through reloadList, which posts
// the reload here.

#include "INDIDriver/INDIController.h"

#include <QHash>

#include <QObject>

#include <functional>
#include <memory>

class QWidget;
namespace Ui {
class QBINDIController;
}

class QBINDIController : public QObject, public INDIController {
    Q_OBJECT
public:
    explicit QBINDIController(QObject *parent = nullptr, BrowserFactory browserFactory = {});
    ~QBINDIController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QBINDIController> ui;

    // Starts an application by name; false, with the reason in `why`, when it cannot. The default
    // looks the program up on the PATH and runs it detached. Tests replace it.
    std::function<bool(const QString &application, QString *why)> launcher;

    // Actions of the controls.
    void addServerAction();
    void removeServerAction();
    void startLanternhall();
    void startLanterndesk();
    // Rebuilds the table from the manager's records, keeping the selection on the same record.
    void reloadTable();

    void loadPreferences() override;
    void savePreferences() override;

private:
    void selectionChanged();
    void launch(const QString &application);
    // Shows `text` under the server list and, once the panel is laid out again around it, scrolls
    // the panel's scroll area (where it has one) so that the message and `near` are in sight.
    void showMessage(const QString &text, QWidget *near);

    // Clears the message line when the state it describes has ended: the list is no longer full,
    // or the server whose failure it says is connected or gone.
    void clearEndedMessage(const std::vector<Row> &rows);

    std::unique_ptr<QWidget> panel_;
    QHash<quintptr, QString> problemsSaid_; // the connection failure last said of each record
    // What the message line says now, when it describes a state that can end.
    enum class LineSays { Other, Limit, Failure };
    LineSays lineSays_ = LineSays::Other;
    quintptr lineRecord_ = 0; // the record whose failure the line says
};
