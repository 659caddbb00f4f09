#pragma once
// A program connected to a logger's command port, for the tests of the window and the
// recorder: sends command lines and takes the answers as they come, never waiting unless asked
// to (the window's test runs the window's event loop while it waits).

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace testsupport {

class TPortClient {
public:
    // Connects to the socket at `path`; Connected() says whether it could.
    explicit TPortClient(const std::string& path);
    ~TPortClient();
    TPortClient(const TPortClient&) = delete;
    TPortClient& operator=(const TPortClient&) = delete;

    bool Connected() const { return FSocket >= 0; }
    // Sends `line` and a line end.
    bool Send(const std::string& line);
    // An answer line that has come, without its line end; none yet otherwise. Never waits.
    std::optional<std::string> TryAnswer();
    // Waits for an answer line up to `bound`; none after it or once the port has closed.
    std::optional<std::string> Answer(std::chrono::milliseconds bound);
    // True once the port has closed the connection (and every answer before has been taken).
    bool Closed();
    // Waits up to `bound` for Closed, answers that still come passed over.
    bool AwaitClosed(std::chrono::milliseconds bound);

private:
    void ReadWaiting();

    int FSocket = -1;
    std::string FInput;
    bool FEnded = false;
};

// The answer as JSON; a discarded value (is_discarded) for a line that is none.
nlohmann::json ParseAnswer(const std::string& line);

} // namespace testsupport
