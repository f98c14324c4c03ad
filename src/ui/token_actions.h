#pragma once
#ifndef BREVON_LAYER_USES_UI
#error "this target's layer may not use ui/ (cmake/BrevonLayers.cmake)"
#endif
// The main window's live token operations. The three table pages ask for
// them (actionRequested) and hand over the selected entry, the block to
// encrypt and the password number; each handler calls one core operation and
// shows what comes back on the page and in the status line. The core opens
// and closes the session.
#include <QObject>
#include <cstdint>

#include "project/token_operations.h"
#include "token/session.h"

namespace brevon::ui {

class CntPage;
class MainWindow;
class MemPage;
class PassPage;
enum class TokenAction;
struct Forms;

class TokenActions final : public QObject {
    Q_OBJECT
public:
    TokenActions(MainWindow& main, PassPage& passwords, MemPage& memory, CntPage& counters, Forms& forms);

    void run(TokenAction action);

private:
    void dispatch(TokenAction action);
    // One per button; the pages reach them through run().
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

    TokenOperationContext sessionContext();
    // Runs a whole-table operation with the main window disabled and the
    // progress window shown from the moment the session is open; both are
    // restored on every way out.
    template <typename Operation>
    OperationOutcome runAllRows(Operation operation, const std::string& attempted);
    // The status line after an operation: `done` on success, the attempted
    // action on failure, unchanged when nothing was tried.
    void report(const OperationOutcome& result, const std::string& done, const std::string& attempted);

    MainWindow& main_;
    PassPage& passwords_;
    MemPage& memory_;
    CntPage& counters_;
    Forms& forms_;
    std::string caption_;  // the main window's caption when the operation started
};

}  // namespace brevon::ui
