#pragma once
// The buttons of the main window's live token operations and the two fields
// that feed them: the encrypt/decrypt input and the password number of the
// encrypted counter read. Each handler calls one core operation and shows
// what comes back; the core opens and closes the session.
#include <QObject>
#include <array>
#include <cstdint>

#include "project/token_operations.h"
#include "token/session.h"

namespace brevon::ui {

class MainWindow;
struct Forms;

class TokenActions final : public QObject {
    Q_OBJECT
public:
    TokenActions(MainWindow& main, Forms& forms);

    void readMemory();
    void writeMemory();
    void readSelectedSector();
    void writeSelectedSector();
    void readCounters();
    void writeCounters();
    void writeCounterConfigs();
    void readSelectedCounter();
    void writeSelectedCounter();
    void writeSelectedCounterConfig();
    void incrementSelectedCounter();
    void decrementSelectedCounter();
    void readCounterEncrypted();
    void encryptWithPassword();
    void decryptWithPassword();

    // Keeps the input block and the field in step; refused text is restored.
    void onCryptInputEdited();
    // Keeps the password number a plain decimal number within its bounds.
    void onPasswordNumberEdited();

    const std::array<uint8_t, 16>& cryptInput() const { return cryptInput_; }

private:
    SessionContext sessionContext();
    // Runs a whole-table operation with the main window disabled and the
    // progress window shown from the moment the session is open; both are
    // restored on every way out.
    template <typename Operation>
    OperationResult runAllRows(Operation operation);
    // The status line after an operation: `done` on success, the attempted
    // action on failure, unchanged when nothing was tried.
    void report(OperationResult result, const std::string& done, const std::string& attempted);

    MainWindow& main_;
    Forms& forms_;
    std::array<uint8_t, 16> cryptInput_{};  // cleared when the main window is made
    bool passNrZero_ = true;                // the password number showed "0"
};

}  // namespace brevon::ui
