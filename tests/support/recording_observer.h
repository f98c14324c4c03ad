#pragma once
// Records what a ProjectModel tells its observers, in order, as short words
// ("props", "pass 5", "refresh mem", "content"); `onProps` lets a test look
// at the project while the labels are being shown.
#include <functional>
#include <string>
#include <vector>

#include "project/project_model.h"

namespace brevon::test {

inline const char* TableWord(Table t) {
    return t == Table::Passwords ? "pass" : t == Table::Memory ? "mem" : "cnt";
}

class RecordingObserver final : public ProjectObserver {
public:
    explicit RecordingObserver(ProjectModel& model) : model_(model) { model_.addObserver(*this); }
    ~RecordingObserver() override { model_.removeObserver(*this); }
    RecordingObserver(const RecordingObserver&) = delete;
    RecordingObserver& operator=(const RecordingObserver&) = delete;

    void propertiesShown() override {
        calls.emplace_back("props");
        if (onProps) onProps();
    }
    void tableChanged(Table t, int entry) override {
        calls.push_back(std::string(TableWord(t)) + " " + std::to_string(entry));
    }
    void rowSelectionRefresh(Table t) override { calls.push_back(std::string("refresh ") + TableWord(t)); }
    void contentChanged() override { calls.emplace_back("content"); }

    // Only the calls that start with `prefix`.
    std::vector<std::string> only(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind(prefix, 0) == 0) out.push_back(c);
        return out;
    }

    std::vector<std::string> calls;
    std::function<void()> onProps;

private:
    ProjectModel& model_;
};

}  // namespace brevon::test
