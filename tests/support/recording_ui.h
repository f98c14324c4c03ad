#pragma once
// A UserInterface that records every message and answers questions from a queue.
// The optional hooks let a test look at the program while a message is shown
// or while the core lets the GUI process its events.
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/user_interface.h"

namespace brevon::test {

class RecordingUi final : public UserInterface {
public:
    std::vector<Message> messages;
    std::vector<Message> questions;
    std::deque<bool> answers;  // next answers to askYesNo; empty -> defaultAnswer
    bool defaultAnswer = true;
    // The Tak/Nie/Anuluj questions apart, answered Nie unless queued.
    std::vector<Message> threeWayQuestions;
    std::deque<MessageAnswer> threeWayAnswers;
    int beeps = 0;
    int eventPumps = 0;
    std::function<void()> onPump;
    std::function<void(const Message&)> onMessage;

    void showMessage(const Message& m) override {
        messages.push_back(m);
        if (onMessage) onMessage(m);
    }
    bool askYesNo(const Message& q) override {
        questions.push_back(q);
        if (answers.empty()) return defaultAnswer;
        const bool a = answers.front();
        answers.pop_front();
        return a;
    }
    MessageAnswer askYesNoCancel(const Message& q) override {
        threeWayQuestions.push_back(q);
        if (threeWayAnswers.empty()) return MessageAnswer::No;
        const MessageAnswer a = threeWayAnswers.front();
        threeWayAnswers.pop_front();
        return a;
    }
    void beep() override { ++beeps; }
    void processEvents() override {
        ++eventPumps;
        if (onPump) onPump();
    }

    std::string lastText() const { return messages.empty() ? std::string() : messages.back().text; }
};

class RecordingProgress final : public ProgressSink {
public:
    std::vector<uint32_t> positions;
    uint32_t maximum = 0;
    int begins = 0;
    int ends = 0;
    void begin(uint32_t max) override { maximum = max; ++begins; }
    void setPosition(uint32_t p) override { positions.push_back(p); }
    void end() override { ++ends; }
    bool visible() const { return begins > ends; }
};

}  // namespace brevon::test
