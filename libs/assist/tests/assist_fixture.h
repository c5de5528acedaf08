// The assist tests' fixture: the triage tests' real encrypted database, filled through the
// sync store (accounts, conversations, messages with senders, recipients, bodies and
// labels) with settings and raw rows, and the kernel over it.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"  // the triage tests' own, found through their folder
#include "orvel/assist/db.h"

namespace orvel::assist::testing {

using ::orvel::testing::IsOk;
using triage::testing::ApiErrorIs;
using triage::testing::Letter;
using triage::testing::Stored;

using AssistTest = triage::testing::TriageTest;

}  // namespace orvel::assist::testing
