#pragma once
// The command port's protocol as a table of steps, one table for every program that serves it
// (the window and the recorder): each command in and out of its state, bad JSON, an unknown
// command and a second client, with what each answer must hold. The program is to start idle
// on the simulated board, with no run yet.

#include "tests/support/port_client.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct TPortStep {
    int Client;          // which of the two connections sends it
    std::string Request; // the line, as it stands
    // JSON pointers into the answer, and the value each must hold.
    std::vector<std::pair<std::string, nlohmann::json>> Expected;
};

inline const std::vector<TPortStep>& PortProtocolSteps() {
    using nlohmann::json;
    static const std::vector<TPortStep> steps = {
        {0,
         R"({"cmd":"status"})",
         {{"/ok", true}, {"/state", "idle"}, {"/run", nullptr}, {"/last_run", nullptr}}},
        {0,
         R"(status)",
         {{"/ok", false}, {"/error", "not JSON: a command is one JSON object on a line"}}},
        {0,
         R"({"cmd":)",
         {{"/ok", false}, {"/error", "not JSON: a command is one JSON object on a line"}}},
        {0,
         R"(["status"])",
         {{"/ok", false}, {"/error", "a command is a JSON object with a \"cmd\" text"}}},
        {0,
         R"({"cmd":"fly","id":"a1"})",
         {{"/ok", false},
          {"/id", "a1"},
          {"/error", "unknown command \"fly\" (status, start, stop, mark, split)"}}},
        {0,
         R"({"cmd":"split"})",
         {{"/ok", false}, {"/error", "split is not available: a run has no segments yet"}}},
        {0, R"({"cmd":"stop"})", {{"/ok", false}, {"/error", "no run is under way"}}},
        {0,
         R"({"cmd":"mark","text":"too early"})",
         {{"/ok", false}, {"/error", "no run is under way"}}},
        // Go's own checks and texts.
        {0,
         R"({"cmd":"start","settings":{"channels":7}})",
         {{"/ok", false}, {"/error", "Can't acquire odd number of channels."}}},
        {0,
         R"({"cmd":"start","settings":{"channels":"2","rate":"fast"}})",
         {{"/ok", false}, {"/error", "'fast' is not a valid floating point value."}}},
        {0,
         R"({"cmd":"start","settings":{"channels":18}})",
         {{"/ok", false}, {"/error", "Can't acquire 18 channels."}}},
        // The run options' own checks.
        {0,
         R"({"cmd":"start","settings":{"range":9}})",
         {{"/ok", false}, {"/error", "range takes a range index from 0 to 6"}}},
        {0,
         R"({"cmd":"start","settings":{"board":3}})",
         {{"/ok", false}, {"/error", "no board 3"}}},
        {0,
         R"({"cmd":"start","settings":{"format":"clear"}})",
         {{"/ok", false}, {"/error", "unknown format 'clear'"}}},
        {0,
         R"({"cmd":"start","settings":{"differential":"yes"}})",
         {{"/ok", false}, {"/error", "the setting \"differential\" is true or false"}}},
        {0,
         R"({"cmd":"start","settings":{"dir":"/tmp"}})",
         {{"/ok", false},
          {"/error",
           "unknown setting \"dir\" (start takes board, range, differential, channels, rate, "
           "format)"}}},
        {0,
         R"({"cmd":"start","settings":[2]})",
         {{"/ok", false}, {"/error", "start's \"settings\" is an object"}}},
        {0, R"({"cmd":"status"})", {{"/state", "idle"}, {"/run", nullptr}}},
        {0,
         R"({"cmd":"start","id":7,"settings":{"format":"raw","channels":2,"rate":1000,)"
         R"("differential":false,"range":1,"board":0}})",
         {{"/ok", true}, {"/id", 7}, {"/state", "recording"}}},
        // A second program sees the same run, and may act on it.
        {1, R"({"cmd":"start"})", {{"/ok", false}, {"/error", "a run is under way"}}},
        {1,
         R"({"cmd":"status"})",
         {{"/ok", true},
          {"/state", "recording"},
          {"/settings/channels", "2"},
          {"/settings/rate", "1000"},
          {"/settings/format", "raw"},
          {"/run/settings/channels", 2},
          {"/run/settings/rate", 1000.0},
          {"/run/settings/format", "raw"},
          {"/run/settings/differential", false},
          {"/run/markers", 0}}},
        {0,
         R"({"cmd":"mark","text":"stimulus on"})",
         {{"/ok", true}, {"/marker/number", 1}, {"/marker/text", "stimulus on"}}},
        {1, R"({"cmd":"mark"})", {{"/ok", true}, {"/marker/number", 2}, {"/marker/text", ""}}},
        {0,
         R"({"cmd":"mark","text":5})",
         {{"/ok", false}, {"/error", "mark's \"text\" is a text"}}},
        {0,
         R"({"cmd":"status"})",
         {{"/state", "recording"}, {"/run/markers", 2}, {"/run/markers_durable", 2}}},
        {1, R"({"cmd":"stop"})", {{"/ok", true}, {"/state", "idle"}, {"/ending", "stopped"}}},
        {0, R"({"cmd":"stop"})", {{"/ok", false}, {"/error", "no run is under way"}}},
        {0, R"({"cmd":"mark"})", {{"/ok", false}, {"/error", "no run is under way"}}},
        {0,
         R"({"cmd":"status"})",
         {{"/ok", true}, {"/state", "idle"}, {"/run", nullptr}, {"/last_run/ending", "stopped"}}},
    };
    return steps;
}

// Runs the steps on two connections; `answer` waits for a connection's next answer (the
// window's test runs its event loop meanwhile). What differed from the table, one line each;
// the answers in the order they came.
struct TPortStepsResult {
    std::vector<std::string> Mismatches;
    std::vector<nlohmann::json> Answers;
};
inline TPortStepsResult
RunPortSteps(TPortClient& first, TPortClient& second,
             const std::function<std::optional<std::string>(TPortClient&)>& answer) {
    TPortStepsResult result;
    for (const TPortStep& step : PortProtocolSteps()) {
        TPortClient& client = step.Client == 0 ? first : second;
        if (!client.Send(step.Request)) {
            result.Mismatches.push_back(step.Request + ": could not be sent");
            return result;
        }
        const std::optional<std::string> line = answer(client);
        if (!line) {
            result.Mismatches.push_back(step.Request + ": no answer");
            return result;
        }
        const nlohmann::json got = ParseAnswer(*line);
        result.Answers.push_back(got);
        if (got.is_discarded() || !got.is_object()) {
            result.Mismatches.push_back(step.Request + ": answered " + *line);
            continue;
        }
        for (const auto& [pointer, value] : step.Expected) {
            const nlohmann::json::json_pointer at(pointer);
            if (!got.contains(at) || got.at(at) != value)
                result.Mismatches.push_back(step.Request + ": " + pointer + " is not " +
                                            value.dump() + " in " + *line);
        }
    }
    return result;
}

} // namespace testsupport
