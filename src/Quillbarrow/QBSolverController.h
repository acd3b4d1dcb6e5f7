#pragma once
// QBSolverController: the plate-solving panel. Solving is built later. Meanwhile `initialize` shows
// "Ready" and the Solve button follows the image window's frame but solves nothing.

#include <QObject>

#include <memory>

class QBImageController;
class QKStatusController;
namespace Ui {
class QBSolverController;
}

class QBSolverController : public QObject {
    Q_OBJECT
public:
    explicit QBSolverController(QObject *parent = nullptr);
    ~QBSolverController() override;

    QWidget *panel() const { return panel_.get(); }
    std::unique_ptr<Ui::QBSolverController> ui;

    // Outlets, set by the main window before initialize; not owned.
    QBImageController *imageController = nullptr;
    QKStatusController *statusController = nullptr;

    // At launch, after the focuser panel: shows "Ready".
    void initialize();
    // Enables Solve exactly when the image window shows a frame.
    void updateControls();
    // Brings the panel to the front (sender ignored).
    void panel(QObject *sender);
    // Preferences sheet opened / confirmed. Do nothing yet.
    void loadPreferences();
    void savePreferences();

private:
    std::unique_ptr<QWidget> panel_;
};
