#pragma once
// A programming observer for runs that show no progress.
#include "programming/programming.h"

namespace brevon::test {

class QuietObserver final : public ProgrammingObserver {
public:
    void stepSucceeded(int) override {}
    void requestDone() override {}
    void finished() override {}
};

}  // namespace brevon::test
